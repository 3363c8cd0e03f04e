package vendor.kesu.hardware.camera.cameralog;

import vendor.kesu.hardware.camera.cameralog.CameraLogBuffer;

/**
 * The camera log service: hands out shared buffers for camera log text and collects
 * them when they are full. Registered as "<descriptor>/default".
 *
 * What an answer means, for every call:
 *  - OK: the call did what it says below.
 *  - A service-specific error: only setCameraLogBufferFilled answers with one, and only
 *    with ERROR_NOT_SAVED_YET.
 *  - Any other error that the service sends (an exception code): the service refused the
 *    call and changed nothing for the caller.
 *  - A transport failure (EX_TRANSACTION_FAILED, or no status: a dead object, a missed
 *    deadline, a lost reply): the caller cannot tell whether the service received the
 *    call or acted on it.
 *
 * Who holds a buffer's text. A buffer handed out and not taken back is the service's to
 * save while that service instance lives: it saves the buffer's whole lines at the latest
 * when the holding process ends, and may save them earlier (while the holder writes). An
 * instance that dies loses what it had not saved; its successor makes no promise about a
 * buffer that it did not hand out (it may take it back, or refuse it). A buffer whose
 * hand-back got no answer is the caller's again: the service may or may not have it.
 */
@VintfStability
interface ICameraLogSystem {
    /**
     * The service-specific error of setCameraLogBufferFilled: the buffer was not taken
     * back. Its text could not be saved yet; the service keeps it and saves it once it can,
     * at the latest when the holder ends, while this instance lives. The caller keeps the
     * buffer, writes no more to it, and offers it again later.
     */
    const int ERROR_NOT_SAVED_YET = 1;

    /**
     * 1 or more: the camera log is on; 0: off. Any error: the status is not known.
     */
    int getCameraLogStatus();

    /**
     * OK: a fresh, zero-filled buffer for this client, now held by it. A client holds one
     * buffer at a time: a client that asks while it holds one gives the held one up, and
     * the service saves it as when its holder ends. Any error: no buffer was handed out.
     */
    CameraLogBuffer getCameraLogBuffer();

    /**
     * Gives a buffer back, exactly as it was handed out. OK: the service took it; its whole
     * lines are saved (or will be saved without fail by this instance), and the caller never
     * writes it again. ERROR_NOT_SAVED_YET: see there. Any other error: refused; the service
     * does not take this buffer, now or later (not its holder's, not known to this
     * instance, taken back already, or the service is stopping); the text is the caller's.
     * A transport failure: the service may have taken it or not.
     */
    void setCameraLogBufferFilled(in CameraLogBuffer buffer);

    /**
     * OK while the service can serve this client. Any error: it cannot now.
     */
    int checkCameraLogSystem();
}
