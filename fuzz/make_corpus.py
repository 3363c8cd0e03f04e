#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The targets read their inputs with FuzzedDataProvider: strings and bytes from the front,
numbers and flags from the back. So each seed is its text or frame first, then a few
trailing bytes for the numbers.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

MAGIC = 0x444E424B
REQUEST, REPLY = 1, 2
INTERFACE = 0x5F4E5446
EX_SERVICE_SPECIFIC = -8
EX_ILLEGAL_ARGUMENT = -3


def i32(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def frame(kind, data, code=0, status=0, flags=0, fds=0, token=0):
    header = struct.pack("<IHHIiIIIIQ", MAGIC, 1, kind, code, status, flags, len(data), fds, 0, token)
    assert len(header) == 40
    return header + data


def record(buffer_id, size, sequence, fd_indexes, reserved):
    return i32(buffer_id, size, sequence, len(fd_indexes), *fd_indexes, len(reserved), *reserved)


def rl(text):
    """A string for ConsumeRandomLengthString: backslashes doubled, ended by '\\' 'x'."""
    return text.replace(b"\\", b"\\\\") + b"\\x"


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# transport_fuzz: the frame, then piece size (2 bytes), descriptor count, request flag.
def transport(name, data, request, fds, piece=4096):
    write("transport_fuzz", name, data + struct.pack("<H", piece - 1) + bytes([fds, 1 if request else 0]))


transport("request_buffer_filled", frame(REQUEST, record(1, 4096, 1, [0], []), code=3, fds=1, token=7),
          True, 1)
transport("request_status", frame(REQUEST, b"", code=1, token=7), True, 0, piece=7)
transport("request_interface", frame(REQUEST, b"", code=INTERFACE), True, 0)
transport("reply_buffer", frame(REPLY, i32(0) + record(2, 65536, 2, [0], [0, 0]), fds=1, token=7),
          False, 1, piece=13)
transport("reply_status", frame(REPLY, i32(0, 1), token=7), False, 0)
transport("reply_service_error", frame(REPLY, i32(EX_SERVICE_SPECIFIC, 5), token=7), False, 0)
transport("reply_refused", frame(REPLY, i32(EX_ILLEGAL_ARGUMENT), token=7), False, 0)

# record_path_fuzz: tag and text pairs, then a priority byte per record and the buffer
# size (2 bytes) last.
records = [(b"CamX", b"frame 1 done"), (b"Sensor", b"two\nlines\r"), (b"", b""),
           (b"HAL3", b"x" * 300), (b"Q", b"exposure=33ms gain=2.0")]
body = b"".join(rl(t) + rl(m) for t, m in records)
write("record_path_fuzz", "five_records", body + bytes([4, 6, 3, 5, 4]) + struct.pack("<H", 200))
write("record_path_fuzz", "tiny_buffer", rl(b"T") + rl(b"y" * 60) + bytes([4, 7]) + struct.pack("<H", 0))

# camera_line_fuzz: tag, then the text as the rest; numbers are whatever the tail gives.
write("camera_line_fuzz", "plain", rl(b"CamTag") + b"hello world" + bytes(40))
write("camera_line_fuzz", "breaks", rl(b"Ta\ng") + b"a\r\nb\n" + bytes(range(40)))
write("camera_line_fuzz", "any_int", rl(b"T") + b"t" + b"\xff" * 40 + b"\x01")

# options_fuzz: arguments separated by NUL bytes.
for name, args in [("all", [b"--status", b"-1", b"--buffer-size", b"4096", b"--max-buffers=2",
                            b"--max-bytes=100000"]),
                   ("help", [b"--help"]), ("missing_value", [b"--buffer-size"]),
                   ("bad_number", [b"--max-bytes=12x"])]:
    write("options_fuzz", name, b"\0".join(args))

# service_fuzz: texts for the buffers first, operations (from the back) after.
write("service_fuzz", "hand_out_and_back", rl(b"line one\nline two\n") + rl(b"more\n") +
      bytes([1, 0, 0, 0, 1, 1, 0, 2, 0, 0, 3, 1, 1, 0, 4, 2, 0x10, 0x00, 2]))
write("service_fuzz", "requests", i32(1, 4096, 1, 0, 0) + bytes([3, 2, 3, 1, 3, 0, 3, 3]) + bytes([0, 3, 2]))

# main_log_fuzz: a main log's bytes as they are.
write("main_log_fuzz", "threadtime_time",
      b"01-04 02:45:11.928   493   494 I EDEN    : npu\n"
      b"01-04 02:45:11.928 I/My Tag  (  493): a (b): c\n")
write("main_log_fuzz", "long",
      b"[ 01-04 02:45:11.928  1000:  493:  494 I/My Tag   ]\nfirst\n\n"
      b"[ 01-04 02:45:11.929   493:  495 E/a:b ]\n\n\n")
write("main_log_fuzz", "untimed",
      b"I/Cam     (  493): b\nI(  493) t  (Cam)\nE(  493:  494) x\nW/a:b     : \n"
      b"\x1b[38;5;40m1767491111.928   493   494 I Cam: e\x1b[0m\r\n   12.5   1 1 I M: m\n")
write("main_log_fuzz", "bugreport",
      b"========================================================\n== dumpstate: 2027-01-04\n"
      b"------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n"
      b"01-04 02:45:11.928   493   494 I Cam: in\n"
      b"------ 0.1s was the duration of 'SYSTEM LOG' ------\nout\n")
