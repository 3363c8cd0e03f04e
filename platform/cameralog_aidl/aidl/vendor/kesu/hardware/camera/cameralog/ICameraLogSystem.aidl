package vendor.kesu.hardware.camera.cameralog;

import vendor.kesu.hardware.camera.cameralog.CameraLogBuffer;

/**
 * The camera log service: hands out shared buffers for camera log text and collects
 * them when they are full. Registered as "<descriptor>/default".
 */
@VintfStability
interface ICameraLogSystem {
    /** 1 or more: the camera log is on; 0: off. */
    int getCameraLogStatus();

    /** A fresh, zero-filled buffer for this client. */
    CameraLogBuffer getCameraLogBuffer();

    /** Gives a buffer back, exactly as it was handed out. */
    void setCameraLogBufferFilled(in CameraLogBuffer buffer);

    /** Succeeds while the service can serve this client. */
    int checkCameraLogSystem();
}
