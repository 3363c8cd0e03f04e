package vendor.kesu.hardware.camera.cameralog;

/**
 * One shared buffer of camera log text, handed out by the camera log service and given
 * back to it when full. The text is written from offset 0 of the first descriptor's
 * mapping and ends at the first NUL byte (or at the end of the buffer).
 */
@VintfStability
parcelable CameraLogBuffer {
    /** The service's name for this buffer; given back unchanged. */
    int bufferId;
    /** Length of the buffer in bytes; the mapping covers exactly this much. */
    int size;
    /** How many buffers the service had handed to this client before this one. */
    int sequence;
    /** The shared memory; clients map the first one. */
    ParcelFileDescriptor[] fds;
    /** Reserved for the service; carried unread by clients. */
    int[] reserved;
}
