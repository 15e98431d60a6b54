#!/usr/bin/env python3
"""Usage: fix-archive-times.py ARCHIVE...

Puts the clock's time out of archives that cpack made: the time in a gzip
header, and the access and change times that zip entries carry beside
their modification time, which are those of the files as they were read.
Each becomes the entry's modification time (0 in the gzip header), so that
archives of the same files are the same bytes. The archives are changed in
place and nothing else in them is.
"""

import struct
import sys

EXTENDED_TIME = 0x5455
LOCAL_HEADER = b"PK\x03\x04"
DIRECTORY_ENTRY = b"PK\x01\x02"
END_OF_DIRECTORY = b"PK\x05\x06"


def fix_gzip(data):
    # The header's MTIME field; the header has no checksum of its own here.
    assert data[:3] == b"\x1f\x8b\x08" and not data[3] & 0x02, "gzip header"
    data[4:8] = bytes(4)


def fix_zip_times(data, extra):
    """Gives the extended-time field in the extra field at `extra` (start,
    end) its modification time as access and change time."""
    position, end = extra
    while position + 4 <= end:
        kind, size = struct.unpack_from("<HH", data, position)
        body = position + 4
        if kind == EXTENDED_TIME:
            flags = data[body]
            times = [body + 1 + 4 * n for n in range((size - 1) // 4)]
            if flags & 1 and times:
                for at in times[1:]:
                    data[at:at + 4] = data[times[0]:times[0] + 4]
        position = body + size


def fix_zip(data):
    # The central directory, found from its end record, gives each entry's
    # local header; the sizes in the headers themselves may be zero.
    end = data.rindex(END_OF_DIRECTORY)
    entries, offset = struct.unpack_from("<H4xI", data, end + 10)
    for _ in range(entries):
        assert data[offset:offset + 4] == DIRECTORY_ENTRY, "central directory"
        sizes = struct.unpack_from("<HHH", data, offset + 28)
        extra = offset + 46 + sizes[0]
        fix_zip_times(data, (extra, extra + sizes[1]))
        local, = struct.unpack_from("<I", data, offset + 42)
        assert data[local:local + 4] == LOCAL_HEADER, "local header"
        name_size, extra_size = struct.unpack_from("<HH", data, local + 26)
        extra = local + 30 + name_size
        fix_zip_times(data, (extra, extra + extra_size))
        offset += 46 + sum(sizes)


def main(names):
    for name in names:
        with open(name, "rb") as archive:
            data = bytearray(archive.read())
        if name.endswith(".gz"):
            fix_gzip(data)
        elif name.endswith(".zip"):
            fix_zip(data)
        else:
            sys.exit("fix-archive-times.py: not a .gz or .zip: " + name)
        with open(name, "wb") as archive:
            archive.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
