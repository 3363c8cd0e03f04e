package vendor.kesu.hardware.camera.cameralog;

/**
 * One shared buffer of camera log text, handed out by the camera log service and given
 * back to it when full. The text is written from offset 0 of the first descriptor's
 * mapping and ends at the first NUL byte (or at the end of the buffer).
 *
 * The contract of the shared memory, for its one writer (the client that holds it) and
 * its reader (the service), stated here once:
 *  - Zeroed at hand-out: every byte is 0 when the service hands the buffer out.
 *  - Each byte is written once, from 0 to its final value. The writer may store a byte
 *    again only with that same value (an overlapping copy, the NUL after a line), so a
 *    byte is only ever 0 or final.
 *  - Whole lines: the text is lines of "... \n" with no NUL inside a line; the writer
 *    appends lines one after another from offset 0, and the text ends at the first NUL.
 *  - Reading while the holder writes: the service may read the buffer at any time (to
 *    save it live). It scans up to the first NUL and takes text only up to the last line
 *    feed before it; what follows may still be written and is read again later.
 *  - No write after the hand-back: once the client has sent the buffer back (or asked
 *    for a new one in its place) it never writes it again; the service then owns it,
 *    saves the rest and may zero it for another hand-out.
 * Memory ordering. The writer uses plain stores and no fence per line: the reader needs
 * none, because a byte not yet visible reads as 0 and ends its scan, so a store seen early
 * or late can only shorten what a scan takes, never give it part of a line (a line feed
 * seen before the bytes ahead of it is never reached). The reader reads each byte once per
 * scan (a copy, or loads the compiler cannot merge). The hand-back orders the rest: the
 * writer's last store is made before its call, and the service reads the remainder after
 * the call arrives (the transport's send and receive give release and acquire).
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
