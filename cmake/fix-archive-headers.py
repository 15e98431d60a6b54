#!/usr/bin/env python3
"""Usage: fix-archive-headers.py ARCHIVE...

Takes what belongs to the machine and the user that made them out of the
archives that cpack made, so that archives of the same files are the same
bytes whoever makes them, and when:

- a .tar.gz: every entry's owner becomes root (0, "root"), and the tar is
  compressed again with no time in the gzip header;
- a .zip: the access and change times that entries carry beside their
  modification time, those of the files as they were read, become that
  modification time, and the owner recorded becomes 0.

The archives are changed in place and nothing else in them is.
"""

import gzip
import struct
import sys

BLOCK = 512
OWNER_ID = b"000000 \x00"
OWNER_NAME = b"root".ljust(32, b"\x00")

EXTENDED_TIME = 0x5455
UNIX_OWNER = 0x7875
LOCAL_HEADER = b"PK\x03\x04"
DIRECTORY_ENTRY = b"PK\x01\x02"
END_OF_DIRECTORY = b"PK\x05\x06"


def fix_tar_header(tar, at):
    """Gives the ustar header at `at` root as its owner and its checksum
    again."""
    assert tar[at + 257:at + 262] == b"ustar", "ustar header"
    # Extended headers could name an owner of their own; cpack writes them
    # only for long or non-ASCII names.
    assert tar[at + 156:at + 157] not in (b"x", b"g"), "pax header"
    tar[at + 108:at + 116] = OWNER_ID
    tar[at + 116:at + 124] = OWNER_ID
    tar[at + 265:at + 297] = OWNER_NAME
    tar[at + 297:at + 329] = OWNER_NAME
    tar[at + 148:at + 156] = b" " * 8
    tar[at + 148:at + 156] = b"%06o\x00 " % sum(tar[at:at + BLOCK])


def fix_tar_gz(data):
    tar = bytearray(gzip.decompress(data))
    at = 0
    while at + BLOCK <= len(tar) and any(tar[at:at + BLOCK]):
        size = int(tar[at + 124:at + 136].rstrip(b" \x00") or b"0", 8)
        fix_tar_header(tar, at)
        at += BLOCK + -(-size // BLOCK) * BLOCK
    return gzip.compress(bytes(tar), compresslevel=9, mtime=0)


def fix_zip_extra(data, extra):
    """Fixes the times and the owner in the extra field at `extra` (start,
    end)."""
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
        elif kind == UNIX_OWNER and size:
            # A version, then the user's and the group's id, each after its
            # size.
            uid_size = data[body + 1]
            gid_size = data[body + 2 + uid_size]
            data[body + 2:body + 2 + uid_size] = bytes(uid_size)
            gid = body + 3 + uid_size
            data[gid:gid + gid_size] = bytes(gid_size)
        position = body + size


def fix_zip(data):
    # The central directory, found from its end record, gives each entry's
    # local header; the sizes in the headers themselves may be zero.
    data = bytearray(data)
    end = data.rindex(END_OF_DIRECTORY)
    entries, offset = struct.unpack_from("<H4xI", data, end + 10)
    for _ in range(entries):
        assert data[offset:offset + 4] == DIRECTORY_ENTRY, "central directory"
        sizes = struct.unpack_from("<HHH", data, offset + 28)
        extra = offset + 46 + sizes[0]
        fix_zip_extra(data, (extra, extra + sizes[1]))
        local, = struct.unpack_from("<I", data, offset + 42)
        assert data[local:local + 4] == LOCAL_HEADER, "local header"
        name_size, extra_size = struct.unpack_from("<HH", data, local + 26)
        extra = local + 30 + name_size
        fix_zip_extra(data, (extra, extra + extra_size))
        offset += 46 + sum(sizes)
    return data


def main(names):
    for name in names:
        with open(name, "rb") as archive:
            data = archive.read()
        if name.endswith(".tar.gz"):
            data = fix_tar_gz(data)
        elif name.endswith(".zip"):
            data = fix_zip(data)
        else:
            sys.exit("fix-archive-headers.py: not a .tar.gz or .zip: " + name)
        with open(name, "wb") as archive:
            archive.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
