"""Live sources against a real RTSP server: reconnection, times across a
drop, and passwords kept out of what the package says."""
import logging
import threading
import time

import pytest

import quillon
from quillon.media.kinds import without_password


def test_a_camera_that_drops_comes_back_and_its_times_run_on(rtsp_server, caplog, samples):
    server = rtsp_server("cam")
    url = server.url("cam", "viewer:hunter2")
    caplog.set_level(logging.INFO, logger="quillon")
    frames = []
    with quillon.open(url, reconnect=True, timeout=2.0, options={"rtsp_transport": "tcp"}) as video:
        assert video.live and video.codec == "h264" and (video.width, video.height) == (320, 240)
        assert "hunter2" not in repr(video)
        away = threading.Event()
        for frame in video.frames(size=(32, 24)):
            frames.append((frame.pts, frame.received, frame.reconnects, frame.source))
            if len(frames) == 10:
                def drop():
                    server.stop()
                    time.sleep(2.0)
                    server.start()
                    away.set()
                threading.Thread(target=drop, daemon=True).start()
            if frame.reconnects == 1 and sum(f[2] for f in frames) >= 10:
                break
        assert away.is_set()
    pts = [f[0] for f in frames]
    assert all(b > a for a, b in zip(pts, pts[1:]))
    back = next(i for i, f in enumerate(frames) if f[2] == 1)
    # The source was away at least the 2 s the server was down: its time says so.
    assert pts[back] - pts[back - 1] >= 2.0
    assert frames[back][1] - frames[back - 1][1] >= 2.0
    assert {f[3] for f in frames} == {server.url("cam", "viewer:***")}
    said = [r.getMessage() for r in caplog.records if r.name == "quillon"]
    assert sum("dropped" in m for m in said) == 1 and sum("is back" in m for m in said) == 1
    assert not any("hunter2" in m for m in said)
    with quillon.open(str(samples / "box.mp4")) as clip:
        assert clip.live is False


def test_a_camera_is_tried_again_as_soon_as_its_port_accepts(rtsp_server, monkeypatch):
    """However long the pause the back-off has reached, a camera whose
    port refused and accepts again is opened at once."""
    monkeypatch.setattr(quillon.media.live.Backoff, "next", lambda self: 600.0)
    server = rtsp_server("cam")
    with quillon.open(server.url("cam"), reconnect=True, timeout=2.0, options={"rtsp_transport": "tcp"}) as video:
        given_up = threading.Timer(60.0, video.close)  # without the watch: a pause of 600 s, ended here
        given_up.start()
        video.frames()  # a pass never started holds nothing
        try:
            for count, frame in enumerate(video.frames(size=(32, 24))):
                with pytest.raises(ValueError, match="one pass at a time"):
                    video.frames()
                if count == 5:
                    def drop():
                        server.stop()
                        time.sleep(1.5)
                        server.start()
                    threading.Thread(target=drop, daemon=True).start()
                if frame.reconnects == 1:
                    break
        finally:
            given_up.cancel()
        assert video.reconnects == 1 and video.state == "live"


def test_a_refused_camera_fails_without_its_password():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]  # nobody listens there once closed
    for reconnect in (False, True):
        with pytest.raises(OSError) as caught:
            quillon.open(f"rtsp://admin:s3cret@127.0.0.1:{port}/x", timeout=2.0, reconnect=reconnect)
        assert "s3cret" not in str(caught.value) and "admin:***@" in str(caught.value)
    with pytest.raises(TypeError):
        quillon.open(f"rtsp://127.0.0.1:{port}/x", options={"rtsp_transport": b"tcp"})
    with pytest.raises(TypeError):
        quillon.open(f"rtsp://127.0.0.1:{port}/x", options=[("rtsp_transport", "tcp")])


@pytest.mark.parametrize("url, shown", [
    ("rtsp://u:p@host:554/stream", "rtsp://u:***@host:554/stream"),
    ("rtsp://u:p@ss@host/a", "rtsp://u:***@host/a"),           # an @ inside the password
    ("rtsp://host/a?token=x@y:z", "rtsp://host/a?token=x@y:z"),  # an @ after the host
    ("/videos/a:b@c.mp4", "/videos/a:b@c.mp4"),
])
def test_passwords_in_urls_are_masked(url, shown):
    assert without_password(url) == shown
