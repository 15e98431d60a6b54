"""The version is findable without running the program: in the binary and,
for Windows, in the version resource that Explorer's Properties show."""

import os
import re
import struct
import unittest

from harness import SOURCE_DIR, is_windows_build

RT_VERSION = 16


def project_version():
    """The version and the description that project() in CMakeLists.txt
    gives: the one place that holds them."""
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    project = re.search(r"^project\(mw_inst3\b([^)]*)\)", cmake, re.MULTILINE)
    version = re.search(r"\bVERSION\s+([0-9.]+)", project.group(1)).group(1)
    description = re.search(r'\bDESCRIPTION\s+"([^"]*)"', project.group(1))
    return version, description.group(1)


def version_resource(image):
    """The bytes of the first version resource of the PE image `image`."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0", "not a PE image"
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x20B, "not PE32+"
    # The resource table is the third data directory of a PE32+ header.
    resource_rva = struct.unpack_from("<I", image, optional + 112 + 2 * 8)[0]
    assert resource_rva, "no resources"
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", image, table + 40 * n)
             for n in range(sections)]

    def offset(rva):
        for size, address, raw_size, raw in spans:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise AssertionError("RVA %#x lies in no section" % rva)

    root = offset(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<12xHH", image, directory)
        for n in range(named + numbered):
            yield struct.unpack_from("<II", image, directory + 16 + 8 * n)

    def first_leaf(directory, wanted_id=None):
        for name, target in entries(directory):
            if wanted_id is not None and name != wanted_id:
                continue
            if target & 0x80000000:
                return first_leaf(root + (target & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", image, root + target)
            return image[offset(data_rva):offset(data_rva) + size]
        raise AssertionError("no resource of type %s" % wanted_id)

    return first_leaf(root, RT_VERSION)


def version_blocks(data, start=0, end=None):
    """The blocks of a version resource, as (key, value, children) with text
    values decoded and the children parsed alike."""
    end = len(data) if end is None else end
    while start + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, start)
        key_end = start + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[start + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        if kind == 1:
            value = data[value_start:value_start + 2 * value_length]
            value = value.decode("utf-16-le").rstrip("\0")
            value_end = value_start + 2 * value_length
        else:
            value = data[value_start:value_start + value_length]
            value_end = value_start + value_length
        children = list(version_blocks(data, (value_end + 3) & ~3,
                                       start + length))
        yield key, value, children
        start = (start + length + 3) & ~3


class Version(unittest.TestCase):

    def setUp(self):
        self.image = open(os.environ["MW_INST3"], "rb").read()
        self.version, self.description = project_version()

    def test_program_holds_its_name_and_version(self):
        self.assertIn(b"mw_inst3 %s\0" % self.version.encode(), self.image)

    @unittest.skipUnless(is_windows_build(), "a Windows resource")
    def test_exe_has_the_version_resource(self):
        [(key, fixed, children)] = version_blocks(version_resource(self.image))
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = (
            struct.unpack_from("<6I", fixed))
        self.assertEqual(signature, 0xFEEF04BD)
        numbers = [int(n) for n in self.version.split(".")] + [0]
        packed = (numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3])
        self.assertEqual((file_ms, file_ls), packed)
        self.assertEqual((product_ms, product_ls), packed)
        strings = {key: value
                   for name, _, tables in children if name == "StringFileInfo"
                   for _, _, table in tables
                   for key, value, _ in table}
        self.assertEqual(
            {key: strings.get(key) for key in (
                "FileVersion", "ProductVersion", "FileDescription",
                "ProductName", "OriginalFilename")},
            {"FileVersion": self.version, "ProductVersion": self.version,
             "FileDescription": self.description, "ProductName": "mw_inst3",
             "OriginalFilename": "mw_inst3.exe"})


if __name__ == "__main__":
    unittest.main()
