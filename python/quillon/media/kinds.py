"""What a source is, from its name and first bytes alone: a URL, a JPEG
file, a folder of pictures. Shared by `quillon.open` and the main job, so
that both take the same inputs for the same kind."""
from __future__ import annotations

import os
import stat
from typing import List


URL_SCHEMES = ("http://", "https://", "rtsp://", "rtsps://", "rtmp://", "udp://", "tcp://", "srt://")
PHOTO_SUFFIXES = (".jpg", ".jpeg", ".jpe", ".jfif")
# Other pictures a folder of photos holds, which Pillow decodes on the host.
PICTURE_SUFFIXES = (".png", ".apng", ".bmp", ".dib", ".gif", ".tif", ".tiff", ".webp", ".ppm", ".pgm", ".pbm",
                    ".pnm", ".tga", ".pcx", ".ico", ".jp2", ".j2k", ".jpx")
# libavformat's names of raw Annex B streams, which carry no time stamps.
RAW_FORMATS = ("h264", "hevc")


def is_url(text: str) -> bool:
    """Whether `text` names a network source by its scheme."""
    return text.lower().startswith(URL_SCHEMES)


def without_password(text: str) -> str:
    """`text` as logs, errors and results show it: the password of a URL
    (scheme://user:password@host/...) becomes ***. Cameras carry their
    credentials in their URLs, and a log is read by more people than the
    cameras' owner."""
    scheme = text.find("://")
    if scheme < 0:
        return text
    host = scheme + 3
    ends = [at for at in (text.find(mark, host) for mark in "/?#") if at >= 0]
    end = min(ends, default=len(text))
    at = text.rfind("@", host, end)
    colon = text.find(":", host, at) if at >= 0 else -1
    if colon < 0:
        return text
    return f"{text[:colon + 1]}***{text[at:]}"


def is_jpeg(path: str) -> bool:
    """Whether `path` is a regular file that starts as a JPEG file does.
    Nothing else is read: a FIFO or a device gives its bytes once, and
    every one of them belongs to libavformat."""
    try:
        # Not even opened otherwise: a writer waiting on a FIFO would take
        # the opening for its reader, and be killed when it went away.
        if not stat.S_ISREG(os.stat(path).st_mode):
            return False
        # Non-blocking, should the file have been replaced meanwhile.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return False
        return os.pread(descriptor, 3, 0) == b"\xff\xd8\xff"
    finally:
        os.close(descriptor)


def photo_entries(folder: str) -> List[str]:
    """The picture files of a folder, by name: regular files (or links to
    them) with a suffix of PHOTO_SUFFIXES or PICTURE_SUFFIXES. An entry
    that cannot be followed (a link in a loop, a dangling one) is skipped
    as other files are."""
    found = []
    for entry in os.scandir(folder):
        if not entry.name.lower().endswith(PHOTO_SUFFIXES + PICTURE_SUFFIXES):
            continue
        try:
            if entry.is_file():
                found.append(entry.path)
        except OSError:
            continue
    return sorted(found)
