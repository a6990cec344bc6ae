"""The main job on live cameras served by a real RTSP server: results as
pictures arrive, a camera that drops and comes back while another goes on,
one that refuses, pictures dropped rather than queued behind a slow model,
SIGTERM, the metrics, and passwords kept out of everything."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

import numpy as np
import pytest

from conftest import MODULE_DIR, ROOT, onnx_model

from quillon.pipeline import cli

SECRET = "pw-7x3q"


def free_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_run(tmp_path, *arguments):
    return subprocess.Popen(
        [sys.executable, "-m", "quillon.pipeline", *map(str, arguments), "--out", str(tmp_path / "out"),
         "--cache", str(tmp_path / "cache")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=f"{MODULE_DIR}:{ROOT / 'python'}"))


def lines(tmp_path, camera):
    folder = tmp_path / "out" / "live" / camera
    return [json.loads(line) for path in sorted(folder.glob("*.jsonl")) for line in path.read_text().splitlines()]


def until(condition, seconds=30.0):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "the run did not get there"
        time.sleep(0.2)


def scrape(port):
    from prometheus_client.parser import text_string_to_metric_families

    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[sample.name, tuple(sorted(sample.labels.items()))] = sample.value
    return text, samples


def test_cameras_that_drop_refuse_and_go_on(tmp_path, rtsp_server):
    pytest.importorskip("prometheus_client")
    front = rtsp_server("front")
    back = rtsp_server("back")
    cameras = tmp_path / "cameras.toml"
    cameras.write_text(f'''
[[camera]]
name = "front"
url = "{front.url("front", "viewer:" + SECRET)}"
options = {{ rtsp_transport = "tcp" }}

[[camera]]
name = "back"
url = "{back.url("back")}"
every = 2

[[camera]]
name = "gone"
url = "rtsp://admin:{SECRET}@127.0.0.1:{free_port()}/x"
''')
    os.chmod(cameras, 0o644)
    port = free_port()
    run = start_run(tmp_path, "--cameras", cameras, "--metrics", f"127.0.0.1:{port}", "--quiet")
    try:
        until(lambda: len(lines(tmp_path, "front")) >= 10 and len(lines(tmp_path, "back")) >= 5)
        text, samples = scrape(port)
        assert samples["quillon_camera_pictures_total", (("camera", "front"),)] > 0
        assert samples["quillon_camera_live", (("camera", "gone"),)] == 0
        assert samples["quillon_camera_latency_seconds_count", (("camera", "front"),)] > 0
        assert ("quillon_die_memory_bytes", (("die", "0"), ("kind", "total"))) in samples
        front.stop()
        away = len(lines(tmp_path, "back"))
        time.sleep(3.0)
        front.start()
        until(lambda: scrape(port)[1]["quillon_camera_reconnects_total", (("camera", "front"),)] == 1)
        assert len(lines(tmp_path, "back")) > away  # the other camera went on meanwhile
        returned = len(lines(tmp_path, "front"))
        until(lambda: len(lines(tmp_path, "front")) > returned)
        text += scrape(port)[0]
        run.send_signal(signal.SIGTERM)
        out, err = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()
    assert run.returncode == 130 and "quillon-pipeline: interrupted" in err
    assert f"{cameras} holds camera passwords and other users can read it (mode 0644)" in err
    front_lines, back_lines = lines(tmp_path, "front"), lines(tmp_path, "back")  # whole lines: each parses
    assert not lines(tmp_path, "gone")
    for line in front_lines + back_lines:
        assert {"camera", "file", "picture", "pts", "received", "latency", "device", "label"} <= set(line)
        assert line["latency"] >= 0
    assert {line["file"] for line in front_lines} == {front.url("front", "viewer:***")}
    pts = [line["pts"] for line in front_lines]
    assert all(b > a for a, b in zip(pts, pts[1:]))
    assert all(line["picture"] % 2 == 0 for line in back_lines)  # every = 2
    assert re.search(r"front .* 1  live", out) and "gone: " in out
    for where in (out, err, text, *(p.read_text() for p in (tmp_path / "out").rglob("*.jsonl"))):
        assert SECRET not in where


def test_a_slow_die_drops_old_pictures_and_gives_a_camera_to_a_die_with_room(tmp_path, rtsp_server):
    from onnx import TensorProto, helper

    # A convolution heavy enough that a die analyses fewer pictures than a camera sends.
    rng = np.random.default_rng(0)
    onnx_model(tmp_path / "slow.onnx", [
        helper.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[7, 7], pads=[3, 3, 3, 3]),
        helper.make_node("GlobalAveragePool", ["c"], ["p"]), helper.make_node("Flatten", ["p"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 448, 448])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 128])],
        [("w", (rng.standard_normal((128, 3, 7, 7)) * 0.01).astype(np.float32))])
    server = rtsp_server("cam")
    # Round the two dies: the slow cameras a and c on die 0, the quick b on die 1.
    cameras = tmp_path / "cameras.toml"
    cameras.write_text("".join(f'[[camera]]\nname = "{name}"\nurl = "{server.url("cam")}"\n'
                               + ('model = "slow.onnx"\n' if name != "b" else "") for name in "abc"))
    run = start_run(tmp_path, "--cameras", cameras, "--max-latency", "0.3", "--quiet")
    try:
        moved = lambda: any(len({line["device"] for line in lines(tmp_path, name)}) == 2 for name in "ac")
        until(moved, 60)
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()
    assert run.returncode == 130, err
    assert {line["device"] for line in lines(tmp_path, "b")} == {1}
    for name in "ac":
        dropped = int(next(line for line in out.splitlines() if line.startswith(f"  {name} ")).split()[4])
        assert dropped > len(lines(tmp_path, name))  # most pictures were dropped, not left waiting


def test_wrong_cameras_files_are_refused_with_a_message(tmp_path, capsys):
    url = "rtsp://127.0.0.1:9/x"
    cases = [
        ('[[camera]]\nurl = "%s"\ncolour = 1\n' % url, "camera 1: unknown key 'colour'"),
        ('[[camera]]\nname="a"\nurl = "%s"\n[[camera]]\nname="a"\nurl = "%s"\n' % (url, url),
         "camera 2: the name 'a' is taken"),
        ('[[camera]]\nname = "../up"\nurl = "%s"\n' % url, "camera 1: name must be"),
        ('[[camera]]\nurl = "/videos/a.mp4"\n', "camera 1: url must be a live URL"),
        ('[[camera]]\nurl = "%s"\nevery = 0\n' % url, "camera 1: every must be a positive integer"),
        ('[camera\n', "not a TOML file"),
        ('title = "none"\n', "it holds no [[camera]] tables"),
    ]
    cameras = tmp_path / "cameras.toml"
    for text, message in cases:
        cameras.write_text(text)
        assert cli.main(["--cameras", str(cameras), "--out", str(tmp_path / "out"), "--quiet"]) == 2
        assert message in capsys.readouterr().err, text
    assert cli.main([url, "clip.mp4", "--out", str(tmp_path / "out"), "--quiet"]) == 2
    assert "files and live cameras run apart" in capsys.readouterr().err
    assert cli.main([url, "--metrics", "example.org:99999", "--out", str(tmp_path / "out"), "--quiet"]) == 2
    assert "--metrics example.org:99999: give HOST:PORT" in capsys.readouterr().err
