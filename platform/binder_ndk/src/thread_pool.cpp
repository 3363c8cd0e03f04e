// The thread pool's entry points: starting it, joining it, and the services it publishes.
// How it serves is in pool_server.h.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <android/binder_process.h>

#include "pool_server.h"
#include "remote.h"

namespace kesu::binder {

namespace {

// A random, non-zero token that names one publication of a service.
uint64_t newToken() {
    uint64_t token = 0;
    while (token == 0) {
        if (getrandom(&token, sizeof(token), 0) != static_cast<ssize_t>(sizeof(token))) {
            token = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                    (static_cast<uint64_t>(getpid()) << 32);
        }
    }
    return token;
}

}  // namespace

Server& Server::get() {
    static Server* server = new Server;  // lives until the process ends
    return *server;
}

bool Server::setMaxThreads(uint32_t count) {
    kesu::MutexLock lock(mMutex);
    if (mStarted) return false;
    mMaxThreads = count > 0 ? count : 1;
    return true;
}

bool Server::start() {
    kesu::MutexLock lock(mMutex);
    if (mStarted) return false;
    mEpollFd = epoll_create1(EPOLL_CLOEXEC);
    mTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (mEpollFd < 0 || mTimerFd < 0 || !watchLocked(mTimerFd, kTimerId) || !spawnLocked()) {
        fprintf(stderr, "binder: cannot start the thread pool: %s\n", strerror(errno));
        if (mEpollFd >= 0) close(mEpollFd);
        if (mTimerFd >= 0) close(mTimerFd);
        mEpollFd = mTimerFd = -1;
        return false;
    }
    mStarted = true;
    // A second thread waits while the first serves, so that the first calls do not wait
    // for a thread to start.
    if (mMaxThreads > 1 && !spawnLocked()) {
        fprintf(stderr, "binder: cannot start a second serving thread: %s\n", strerror(errno));
    }
    return true;
}

bool Server::publish(const std::string& instance, const ndk::SpAIBinder& binder) {
    kesu::MutexLock lock(mMutex);
    if (!mStarted) return true;
    auto it = mPublications.find(instance);
    if (it != mPublications.end()) {
        // A new object behind the same name: binders found before are of the old one,
        // and so are the connections that found them; end them all for both sides.
        it->second->binder = binder;
        it->second->token = newToken();
        for (const auto& entry : mConnections) {
            if (entry.second->publication == it->second) shutdown(entry.second->fd, SHUT_RDWR);
        }
        return true;
    }
    std::string error;
    std::shared_ptr<Publication> publication = openPublication(instance, &error);
    if (publication != nullptr) {
        publication->id = mNextId++;
        if (!watchLocked(publication->listenFd, publication->id)) {
            error = std::string("epoll_ctl: ") + strerror(errno);
            publication.reset();
        }
    }
    if (publication == nullptr) {
        fprintf(stderr, "binder: cannot serve %s to other processes: %s\n", instance.c_str(),
                error.c_str());
        return false;
    }
    publication->binder = binder;
    publication->token = newToken();
    mListening[publication->id] = publication;
    mPublications[instance] = std::move(publication);
    return true;
}

void Server::unpublish(const std::string& instance) {
    kesu::MutexLock lock(mMutex);
    auto it = mPublications.find(instance);
    if (it == mPublications.end()) return;
    Publication& publication = *it->second;
    publication.removed = true;
    unlink((publication.dir + "/" + publication.file).c_str());
    close(publication.lockFd);  // only after the name is gone
    publication.lockFd = -1;
    epoll_ctl(mEpollFd, EPOLL_CTL_DEL, publication.listenFd, nullptr);
    mListening.erase(publication.id);
    closeConnectionsToLocked(publication);
    mPublications.erase(it);
}

void Server::joinAsWorker() {
    poolLoop();
}

bool publishIfServing(const std::string& instance, const ndk::SpAIBinder& binder) {
    return Server::get().publish(instance, binder);
}

void unpublish(const std::string& instance) {
    Server::get().unpublish(instance);
}

}  // namespace kesu::binder

using kesu::binder::Server;

extern "C" {

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return Server::get().setMaxThreads(numThreads);
}

void ABinderProcess_startThreadPool(void) {
    kesu::binder::withRegistry([](const kesu::binder::Registry& registry) {
        Server& server = Server::get();
        if (!server.start()) return;
        for (const auto& entry : registry)
            server.publish(entry.first, entry.second);
    });
}

void ABinderProcess_joinThreadPool(void) {
    ABinderProcess_startThreadPool();
    Server::get().joinAsWorker();
}

}  // extern "C"
