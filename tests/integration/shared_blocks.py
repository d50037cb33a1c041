"""Reads the overlay block and creates/reads a Mumble Link block the way a Mumble client does
(Linux: /dev/shm/MumbleLink.<uid>, wchar_t of 4 bytes), and prepares what another local user
can leave under a block's name."""
import os
import stat
import struct

from bridge_process import MUMBLE_LINK_PATH, OVERLAY_PATH

LINK_SIZE = 10580  # Mumble's LinkedMem with 4-byte wchar_t


def read_overlay():
    with open(OVERLAY_PATH, "rb") as f:
        data = f.read(88)
    magic, version, count = struct.unpack_from("<III", data, 0)
    formids = list(struct.unpack_from("<16I", data, 12))
    (updated_ms,) = struct.unpack_from("<Q", data, 80)
    return {"magic": magic, "version": version, "count": count, "formids": formids, "updated_ms": updated_ms}


def _text(data, offset, units):
    raw = data[offset: offset + 4 * units]
    chars = []
    for (unit,) in struct.iter_unpack("<I", raw):
        if unit == 0:
            break
        chars.append(chr(unit))
    return "".join(chars)


class MumbleLinkBlock:
    """A Mumble Link block created by the test, as a running Mumble client would."""

    def __init__(self):
        with open(MUMBLE_LINK_PATH, "wb") as f:
            f.write(bytes(LINK_SIZE))
        os.chmod(MUMBLE_LINK_PATH, 0o600)

    def raw(self):
        with open(MUMBLE_LINK_PATH, "rb") as f:
            return f.read()

    def read(self):
        data = self.raw()
        version, tick = struct.unpack_from("<II", data, 0)
        vec = lambda off: struct.unpack_from("<3f", data, off)
        (context_len,) = struct.unpack_from("<I", data, 2128)
        return {
            "version": version, "tick": tick,
            "avatar_position": vec(8), "avatar_front": vec(20), "avatar_top": vec(32),
            "name": _text(data, 44, 256),
            "camera_position": vec(1068), "camera_front": vec(1080), "camera_top": vec(1092),
            "identity": _text(data, 1104, 256),
            "context": data[2132: 2132 + context_len],
            "description": _text(data, 2388, 2048),
        }

    def remove(self):
        try:
            os.unlink(MUMBLE_LINK_PATH)
        except FileNotFoundError:
            pass


OTHER_UID = 65534  # "nobody": the other local user, or the player when the test plays one


class PreparedName:
    """Something under a block's path, as a local user leaves it: kind "block" (filled with 0xAA),
    "fifo", "directory" or "link" (to a file of `size` bytes beside it), with a mode and an
    owner. Removes whatever is there on exit."""

    def __init__(self, path, kind="block", mode=0o600, uid=None, size=88):
        self.path = path
        self.target = path + ".target"
        self.remove()
        if kind == "block":
            with open(path, "wb") as f:
                f.write(b"\xaa" * size)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "directory":
            os.mkdir(path)
        elif kind == "link":
            with open(self.target, "wb") as f:
                f.write(b"\xaa" * size)
            os.symlink(self.target, path)
        if kind != "link":
            os.chmod(path, mode)
        if uid is not None:
            os.lchown(path, uid, uid)

    def snapshot(self):
        """What is at the path now: kind, inode, mode, owner, size, and a file's bytes."""
        try:
            info = os.lstat(self.path)
        except FileNotFoundError:
            return None
        seen = (stat.S_IFMT(info.st_mode), info.st_ino, stat.S_IMODE(info.st_mode), info.st_uid, info.st_size)
        if stat.S_ISREG(info.st_mode):
            with open(self.path, "rb") as f:
                seen += (f.read(),)
        if stat.S_ISLNK(info.st_mode):
            with open(self.target, "rb") as f:
                seen += (os.readlink(self.path), f.read())
        return seen

    def remove(self):
        for path in (self.path, self.target):
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            elif os.path.lexists(path):
                os.unlink(path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()
