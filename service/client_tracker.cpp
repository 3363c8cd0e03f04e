/*
 * Keeps one client per pid and uses pidfds to tell a process from a later one with the same pid.
 * Lookups hand back borrowed pointers, while removals pass ownership to the caller, who can still
 * finish what the client held.
 */
#include "client_tracker.h"

#include <poll.h>
#include <unistd.h>

namespace cameralogd {

Pidfd::~Pidfd() {
    if (mFd >= 0) close(mFd);
}

bool Pidfd::exited() const {
    pollfd p{mFd, POLLIN, 0};
    // The zero timeout makes this a check without waiting; a pidfd turns readable once its process
    // ends, and poll skips a negative descriptor, which thus counts as not exited.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Client* ClientTracker::find(pid_t pid, std::unique_ptr<Client>* ended) {
    auto it = mClients.find(pid);
    if (it == mClients.end()) return nullptr;
    // The pid may already belong to a new process, so the dead client goes out through *ended,
    // otherwise left untouched.
    if (it->second->pidfd != nullptr && it->second->pidfd->exited()) {
        *ended = std::move(it->second);
        mClients.erase(it);
        return nullptr;
    }
    return it->second.get();
}

Client* ClientTracker::add(pid_t pid, std::shared_ptr<Pidfd> pidfd) {
    auto client = std::make_unique<Client>();
    client->pid = pid;
    client->pidfd = std::move(pidfd);
    Client* raw = client.get();
    mClients[pid] = std::move(client);
    return raw;
}

Client* ClientTracker::findLife(pid_t pid, uint64_t serial) {
    auto it = mClients.find(pid);
    return it != mClients.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

std::unique_ptr<Client> ClientTracker::take(pid_t pid, const Pidfd* pidfd) {
    auto it = mClients.find(pid);
    // Compares the object, not the pid, so a late exit notice cannot remove a successor.
    if (it == mClients.end() || it->second->pidfd.get() != pidfd) return nullptr;
    std::unique_ptr<Client> client = std::move(it->second);
    mClients.erase(it);
    return client;
}

std::vector<std::unique_ptr<Client>> ClientTracker::takeAll() {
    std::vector<std::unique_ptr<Client>> all;
    for (auto& entry : mClients)
        all.push_back(std::move(entry.second));
    mClients.clear();
    return all;
}

std::vector<Watch> ClientTracker::watches() const {
    std::vector<Watch> out;
    for (const auto& entry : mClients) {
        if (entry.second->pidfd != nullptr) out.push_back({entry.first, entry.second->pidfd});
    }
    return out;
}

}  // namespace cameralogd
