#!/usr/bin/python3
"""shell_link.py FILE.lnk: prints a Windows shortcut's target, working
folder and icon file, one per line ("target=...", "working_dir=...",
"icon=..."), read from the Shell
Link binary format (the header, the optional item-ID list, the link-info
block with the target's local path, then the counted strings: name, relative
path, working folder, arguments, icon). Exit status 1 when it is no shortcut.
"""
import struct
import sys

HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH, HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON, IS_UNICODE = (
    1 << i for i in range(8))


def read(path):
    data = open(path, 'rb').read()
    if len(data) < 0x4C or struct.unpack_from('<I', data, 0)[0] != 0x4C:
        raise ValueError('not a shell link')
    flags = struct.unpack_from('<I', data, 0x14)[0]
    at = 0x4C
    if flags & HAS_ID_LIST:
        at += 2 + struct.unpack_from('<H', data, at)[0]
    target = ''
    if flags & HAS_LINK_INFO:
        size, header_size, info_flags = struct.unpack_from('<III', data, at)
        if info_flags & 1:  # volume and local base path
            if header_size >= 0x24:
                start = end = at + struct.unpack_from('<I', data, at + 0x1C)[0]
                while data[end:end + 2] not in (b'\0\0', b''):
                    end += 2
                target = data[start:end].decode('utf-16-le')
            else:
                offset = struct.unpack_from('<I', data, at + 0x10)[0]
                target = data[at + offset:data.index(b'\0', at + offset)].decode('latin-1')
        at += size
    strings = {}
    for flag, name in ((HAS_NAME, 'name'), (HAS_RELATIVE_PATH, 'relative_path'), (HAS_WORKING_DIR, 'working_dir'),
                       (HAS_ARGUMENTS, 'arguments'), (HAS_ICON, 'icon')):
        if not flags & flag:
            continue
        count = struct.unpack_from('<H', data, at)[0]
        at += 2
        width = 2 if flags & IS_UNICODE else 1
        raw = data[at:at + count * width]
        strings[name] = raw.decode('utf-16-le' if width == 2 else 'latin-1').rstrip('\0')
        at += count * width
    return target.rstrip('\0'), strings.get('working_dir', ''), strings.get('icon', '')


if __name__ == '__main__':
    try:
        target, working_dir, icon = read(sys.argv[1])
    except (OSError, ValueError, struct.error) as error:
        print(f'FAIL: {sys.argv[1]}: {error}', file=sys.stderr)
        sys.exit(1)
    print(f'target={target}')
    print(f'working_dir={working_dir}')
    print(f'icon={icon}')
