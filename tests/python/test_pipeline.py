"""The main job end to end on every kind of input a user has, against the same pipeline written in OpenCV, and as
a program: exit status 0 every time, signals and a full disk answered with one line, previous outputs kept."""
import contextlib
import dataclasses
import json
import os
import pathlib
import re
import resource
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import MODULE_DIR, ROOT, ffprobe

sys.path.insert(0, str(ROOT / "bench"))
import bench_pipeline  # noqa: E402

import quillon  # noqa: E402
from quillon.pipeline import cli, demo, job, outputs  # noqa: E402

av = pytest.importorskip("av")
av.logging.restore_default_callback()  # see tests/python/media/test_open.py
pytestmark = pytest.mark.no_sanitizer
SIZE = (320, 240)
MAIN = ROOT / "python" / "quillon" / "pipeline" / "__main__.py"


def encode(path, count, *options, pix_fmt="yuv420p"):
    process = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % SIZE, "-r", "30",
         "-i", "-", "-pix_fmt", pix_fmt, *options, str(path)], stdin=subprocess.PIPE)
    for i in range(count):  # steps through the demo fast enough that the dominant colour changes often
        process.stdin.write(demo.demo_picture(i * 9, *SIZE).tobytes())
    process.stdin.close()
    assert process.wait() == 0
    return path


def run(tmp_path, capsys, *arguments, policy=None):
    code = cli.main([*map(str, arguments), "--out", str(tmp_path / "out"), "--cache", str(tmp_path / "cache"),
                     "--quiet"], policy)
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def results(tmp_path):
    return [json.loads(line) for line in (tmp_path / "out" / "results.jsonl").read_text().splitlines()]


def reference_classes(tmp_path, source):
    return bench_pipeline.reference_pipeline([source], demo.builtin_model(tmp_path / "cache"))[1]


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clips")
    x264 = ["-c:v", "libx264", "-bf", "2"]
    made = {
        # A group every 6 pictures, open GOPs in the x264 and x265 clips.
        "h264.mp4": encode(folder / "h264.mp4", 30, *x264, "-g", "6"),
        "open.mkv": encode(folder / "open.mkv", 36, "-c:v", "libx265", "-x265-params",
                           "log-level=error:keyint=12:min-keyint=12:open-gop=1", pix_fmt="yuv420p10le"),
        "mpeg4.avi": encode(folder / "mpeg4.avi", 12, "-c:v", "mpeg4", "-q:v", "3"),
        "annexb.h264": encode(folder / "annexb.h264", 30, *x264, "-x264-params", "open-gop=1:keyint=10"),
    }
    # Photos of other classes each, odd sizes, CMYK and an EXIF turn.
    photos = folder / "photos"
    photos.mkdir()
    from PIL import Image

    for i, size in enumerate([(500, 375), (400, 533), (333, 211), (320, 240)]):
        picture = Image.fromarray(demo.demo_picture(i * 60, *size))
        if i == 3:
            picture = picture.convert("CMYK")
        exif = picture.getexif()
        exif[0x0112] = 6 if i == 1 else 1  # rotated 90 degrees by its EXIF orientation
        picture.save(photos / f"{i:02d}.jpg", quality=92, exif=exif)
    made["photos"] = photos
    return made


@pytest.mark.parametrize("name", ["h264.mp4", "open.mkv", "mpeg4.avi", "annexb.h264", "photos"])
def test_every_picture_once_in_display_order_with_the_reference_class(tmp_path, capsys, clips, name):
    source = clips[name]
    code, out, err = run(tmp_path, capsys, source)
    assert code == 0, err
    lines = results(tmp_path)
    if name == "photos":
        assert [pathlib.Path(line["file"]).name for line in lines] == sorted(p.name for p in source.iterdir())
        assert [line["pts"] for line in lines] == list(range(len(lines)))
        assert "skipped (corrupt or failed): 0" in out
        # Pillow turns the picture by its EXIF orientation as the job does.
        from PIL import Image, ImageOps
        for line, path in zip(lines, sorted(source.iterdir())):
            with Image.open(path) as photo:
                rgb = np.asarray(ImageOps.exif_transpose(photo).convert("RGB"))
            assert line["label"] == demo.CLASS_NAMES[reference_top(tmp_path, rgb)]
    else:
        assert [line["picture"] for line in lines] == list(range(len(lines)))
        with av.open(str(source)) as container:
            times = [frame.time for frame in container.decode(video=0)]
        if name != "annexb.h264":  # a raw stream has no times: pictures are timed by their number at 30/s
            assert [line["pts"] for line in lines] == pytest.approx(times, abs=1e-6)
        assert [line["class"] for line in lines] == reference_classes(tmp_path, source)
        assert [line["label"] for line in lines] == [demo.CLASS_NAMES[line["class"]] for line in lines]
    if name != "mpeg4.avi":  # one random-access point in a host-decoded clip
        assert {line["device"] for line in lines} == {0, 1}  # every die worked
    else:
        assert "decoded on the host" in out

    from PIL import Image
    with Image.open(tmp_path / "out" / "contact_sheet.png") as sheet:
        cell = (outputs.TILE[0] + 2 * outputs.BORDER, outputs.TILE[1] + 2 * outputs.BORDER + outputs.LABEL_HEIGHT)
        assert sheet.size == (outputs.SHEET_COLUMNS * cell[0], outputs.SHEET_ROWS * cell[1])


def test_a_widened_last_pass_or_lanes_taking_turns_give_the_same_results(tmp_path, capsys, clips, monkeypatch):
    from quillon.pipeline import lanes, scheduling

    def lines_without_device():  # which die takes which task depends on timing
        return [{key: value for key, value in line.items() if key != "device"} for line in results(tmp_path)]

    assert run(tmp_path, capsys, clips["h264.mp4"])[0] == 0
    expected = lines_without_device()
    made, real = [], scheduling.run_task

    def run_task(*args, widen=None, **kw):  # notes whether each pass ended decoding on every processor
        yield from real(*args, widen=widen, **kw)
        made.append(bool(widen and widen()))

    monkeypatch.setattr(scheduling, "run_task", run_task)
    # Whichever lane takes the last task widens.
    code, _, err = run(tmp_path, capsys, clips["h264.mp4"], policy=scheduling.Policy(widen_after=float("-inf"),
                                                                                     pace_pictures=0))
    assert code == 0, err
    assert True in made and lines_without_device() == expected

    # Three lanes for two dies, swapping turns every few pictures: the same lines, and each die's in its summary.
    made.clear()
    monkeypatch.setattr(lanes, "lanes", lambda tasks, devices, **kw: [*devices, devices[0]])
    code, _, err = run(tmp_path, capsys, clips["h264.mp4"], policy=scheduling.Policy(turn_after=2))
    assert code == 0 and True not in made, err  # no pass widens
    assert lines_without_device() == expected


def test_more_lanes_than_dies_only_where_the_dies_alone_cannot_share_the_pictures():
    from quillon.pipeline.lanes import lanes
    from quillon.pipeline.sources import Task

    def dies_of_lanes(*pictures, processors=2, dies=2):
        return lanes([Task(n, 0, "clip.mp4", None, count) for n, count in enumerate(pictures)], range(dies), processors)

    assert dies_of_lanes(300, 300, 300) == [0, 1, 0] and dies_of_lanes(*[300] * 5) == [0, 1, 0]  # 600, 600, 300
    assert dies_of_lanes(60, 840) == [0, 1] and dies_of_lanes(450, 225, 225) == [0, 1]
    assert dies_of_lanes(300, 300, 300, processors=1) == [0, 1]  # fewer processors than dies
    assert dies_of_lanes(*[100] * 9, processors=4, dies=4) == [0, 1, 2, 3, 0]  # 200 pictures a lane at most


def test_lanes_take_turns_as_many_at_once_as_dies_and_end_together(monkeypatch):
    from types import SimpleNamespace

    from quillon.pipeline import scheduling
    from quillon.pipeline.outputs import Sampler
    from quillon.pipeline.sources import Input, Task

    def ran(run_task):
        # A run of three clips of 90 pictures as three lanes for two dies, `run_task` giving the pictures.
        tasks = [Task(n, n, f"clip{n}.mp4", None, 90) for n in range(3)]
        writer = SimpleNamespace(add=lambda *record: None, task_done=lambda task: None)
        scheduler = scheduling.Scheduler(tasks, [Input(t.source, "video", frame_count=90) for t in tasks],
                                         {0: None, 1: None, 2: None}, None, writer, Sampler(None), {0: 0, 1: 1, 2: 0})
        monkeypatch.setattr(scheduling, "run_task", lambda task, *args, **kw: run_task(scheduler, task))
        scheduler.run(lambda: scheduler.finished.wait(1))
        return scheduler

    seen = []

    def decoding(scheduler, task):
        for _ in range(task.pictures):
            with scheduler.lock:  # the lane showing the picture has its turn
                lane = next(lane for lane in scheduler.decoding if scheduler.tasks[scheduler.reaching[lane]] is task)
                seen.append((len(scheduler.decoding), {n: scheduler.owing(n) for n in scheduler.models}, lane))
            time.sleep(0.001)  # decoding, without the interpreter
            yield {"class": 0}, None

    monkeypatch.setattr(scheduling, "open_video", lambda source, device: None)
    scheduler = ran(decoding)
    assert scheduler.error is None and {n: die.pictures for n, die in scheduler.dies().items()} == {0: 180, 1: 90}
    assert max(decoding for decoding, _, _ in seen) == 2
    first_end = next(owed for _, owed, lane in seen if owed[lane] == 1)
    assert max(first_end.values()) <= scheduling.Policy().turn_after + 2  # no lane is left with much to do alone

    # A run stopped while a lane waits for its turn ends.
    assert ran(lambda scheduler, task: scheduler.halt() or iter([({"class": 0}, None)])).done <= 2


def test_decoders_take_one_thread_a_die_only_while_every_die_has_a_segment(tmp_path, capsys, clips, monkeypatch):
    from _quillon_pybind11 import kyme

    made, create = [], kyme.createDecoderChannel
    # The threads each channel the run makes asks for, and the environment then.
    monkeypatch.setattr(kyme, "createDecoderChannel", lambda parameters, number: made.append(
        (parameters.enableMC, os.environ.get("QUILLON_DECODE_THREADS"))) or create(parameters, number))
    monkeypatch.delenv("QUILLON_DECODE_THREADS", raising=False)
    one_group = encode(tmp_path / "one-group.mp4", 12, "-c:v", "libx264", "-g", "100")
    # One thread a channel while every die has a segment, a last pass widening (1: every processor); one segment
    # for two dies: the host SDK's share; the user's count: the host SDK's, for every channel. Nothing set.
    for clip, user, expected in ((clips["h264.mp4"], None, {1 << 8}), (one_group, None, set()),
                                 (clips["h264.mp4"], "3", {0})):
        if user:
            monkeypatch.setenv("QUILLON_DECODE_THREADS", user)
        made.clear()
        assert run(tmp_path, capsys, clip)[0] == 0 and made and {env for _, env in made} == {user}
        assert {setting for setting, _ in made} - ({1} if user is None else set()) == expected


@pytest.mark.parametrize("codec", ["libx264", "libx265"])
def test_the_dies_end_together_on_a_clip_with_one_key_picture_per_300(tmp_path, capsys, monkeypatch, codec):
    """Three segments of 300 pictures for two dies (closed groups in H.264, open ones in HEVC): the other die shows
    at most a tenth of the pictures after the first one's last."""
    from quillon.pipeline import scheduling

    keys = f"-{codec[3:]}-params", "log-level=error:keyint=300:min-keyint=300:scenecut=0"
    clip, shown, real = encode(tmp_path / "clip.mp4", 900, "-c:v", codec, "-bf", "2", *keys), [], scheduling.run_task

    def run_task(task, item, device, *args, **kw):  # the die of each picture, in the order they are shown
        for result in real(task, item, device, *args, **kw):
            shown.append(device)
            yield result

    monkeypatch.setattr(scheduling, "run_task", run_task)
    code, out, err = run(tmp_path, capsys, clip)
    assert code == 0, err
    first_done = min(len(shown) - shown[::-1].index(die) for die in (0, 1))
    assert len(shown) == 900 and len(shown) - first_done <= 90, out


def test_passes_go_on_through_the_clip_and_the_dies_meet_at_the_end(monkeypatch):
    from types import SimpleNamespace

    from quillon.media import Segment
    from quillon.pipeline.scheduling import Policy, Scheduler, TaskFailed
    from quillon.pipeline.sources import Task

    def clip(input, count, first):
        source = f"clip{input}.mp4"
        return [Task(first + n, input, source, Segment(source, 0, n, 12 * n, None if n == count - 1 else 12 * n + 12,
                                                       12), 12, 12 * n) for n in range(count)]

    def grown(scheduler, device, shown=0):
        # A pass taken by `device` and grown as far as it goes, `shown` pictures before each request.
        taken = scheduler.take(device)
        while taken and taken[0].segment is not None:
            scheduler.owed[device] -= shown  # shown, not yet counted: the ownership rules alone
            if scheduler.extend(device, taken) is None:
                break
        return taken

    tasks = clip(0, 300, 0) + [Task(300, 1, "photo.jpg", None, 1)] + clip(2, 7, 301)
    scheduler = Scheduler(tasks, [], {0: None, 1: None}, None, None, None)
    # Die 1 asks first and still starts at its share (at most FURTHEST_AHEAD pictures on); die 0 goes on up to it.
    assert Policy().furthest_ahead == 480
    first = grown(scheduler, 1, shown=12)
    assert first[0].number == 40 and [t.number for t in first] == list(range(40, 300))  # to the end of its clip
    assert [t.number for t in grown(scheduler, 0, shown=12)] == list(range(40))
    assert scheduler.take(0)[0].number == 300 and scheduler.take(0)[0].number == 301  # the photo, the next clip

    # A free die starts where it and the running pass would finish together:
    # half the stretch ahead of that pass less what the pass has still to show.
    def halfway(owed, count=40):
        scheduler = Scheduler(clip(0, count, 0), [], {0: None, 1: None}, None, None, None)
        scheduler.started = {0, 1}
        scheduler._claim(0, 0)
        scheduler.owed[0] = owed
        return scheduler.take(1)[0].number

    assert [halfway(owed) for owed in (0, 120, 456, 500)] == [20, 15, 1, 1]
    assert halfway(0, count=300) == 41  # at most FURTHEST_AHEAD pictures on
    scheduler = Scheduler(clip(0, 3, 0), [], {0: None, 1: None}, None, None, None)
    scheduler.started = {0, 1}
    scheduler._claim(0, 0)
    assert scheduler.take(1)[0].number == 1  # nothing to halve: right after the running pass, which then ends
    assert scheduler.extend(0, [tasks[0]]) is None and 0 not in scheduler.reaching

    # At the end a pass takes the next segment only if that brings the dies' ends closer, unless
    # that leaves the dies' picture counts more than a fifth apart and the other way does not.
    def extends(mine, theirs, left, shown=(0, 0), gone=()):
        scheduler = Scheduler(clip(0, 2 + left, 0), [], {0: None, 1: None}, None, None, None)
        scheduler.started = {0, 1}
        taken = [scheduler._claim(0, 0)]
        scheduler._claim(1, 1 + left)  # the other die's pass, past the segments left
        scheduler.owed = {0: mine, 1: theirs}
        for device, count in enumerate(shown):
            scheduler.lanes[device].pictures = count
        scheduler.gone = set(gone)
        return scheduler.extend(0, taken) is not None

    assert extends(20, 20, 3) and extends(20, 20, 2) and extends(5, 20, 1)
    assert not extends(20, 10, 1) and not extends(40, 0, 2)
    assert extends(40, 0, 2, gone=[1])  # nothing is left for a die whose worker has ended
    assert not extends(20, 20, 1, shown=(140, 100))  # 172 to 120 taken, 160 to 132 left
    assert extends(20, 10, 1, shown=(100, 140))      # 132 to 150 taken, 120 to 162 left

    # A free die at the end keeps the counts even too, down to leaving the running pass all of it.
    def free_takes(left, shown):
        scheduler = Scheduler(clip(0, 1 + left, 0), [], {0: None, 1: None}, None, None, None)
        scheduler.started = {0, 1}
        scheduler._claim(0, 0)
        scheduler.owed[0] = 20
        scheduler.lanes[0].pictures, scheduler.lanes[1].pictures = shown
        return [t.number for t in scheduler.take(1)]

    assert free_takes(2, (100, 100)) == [1] and free_takes(2, (100, 140)) == [2] and free_takes(1, (100, 140)) == []

    # Played out with dies showing pictures as they go: every task once, passes
    # within one clip, and each die's passes few.
    scheduler = Scheduler(tasks, [], {0: None, 1: None}, None, None, None)
    passes = []
    while True:
        ran = [(device, grown(scheduler, device, shown=12)) for device in (0, 1)]
        ran = [(device, taken) for device, taken in ran if taken]
        if not ran:
            break
        for device, _ in ran:
            scheduler.pass_ended(device)
        passes += ran
    numbers = [t.number for _, taken in passes for t in taken]
    assert sorted(numbers) == list(range(len(tasks)))
    for _, taken in passes:
        assert all(a.segment.end_packet == b.segment.first_packet and a.input == b.input
                   for a, b in zip(taken, taken[1:]))
    assert len(passes) <= 8

    # Within a pass each record goes to its own task, and each task is done once the pass is past it; a pass
    # that fails gives back the tasks it had not reached, which the next pass takes.
    from quillon.pipeline import scheduling
    from quillon.pipeline.outputs import Sampler
    from quillon.pipeline.sources import Input

    def failing_after(task, *args, widen, threads):
        assert task.pictures == 12 and widen() is False
        following = args[-1]
        for number in range(30):
            if number % 12 == 6:  # the decoder asks ahead
                assert following().first_packet == task.segment.first_packet + 12 * (number // 12 + 1)
            yield {"class": 0}, None
        raise TaskFailed(f"clip0.mp4 (pictures from #{task.first_picture}): damaged")

    calls = []
    writer = SimpleNamespace(add=lambda task, *_: calls.append(("add", task)),
                             task_done=lambda task: calls.append(("done", task)))
    scheduler = Scheduler(tasks[:6], [Input("clip0.mp4", "video", frame_count=72)], {0: None}, None, writer,
                          Sampler(72))
    monkeypatch.setattr(scheduling, "run_task", failing_after)
    monkeypatch.setattr(scheduling, "open_video", lambda source, device: SimpleNamespace(close=lambda: None))
    scheduler.run(lambda: scheduler.finished.wait(1))
    assert scheduler.error is None and scheduler.dies()[0].pictures == 60
    assert [task for call, task in calls if call == "add"] == [0] * 12 + [1] * 12 + [2] * 6 + [3] * 12 + [4] * 12 \
        + [5] * 6
    assert [task for call, task in calls if call == "done"] == [0, 1, 2, 3, 4, 5]
    assert calls.index(("done", 0)) < calls.index(("add", 1))  # written while the pass goes on
    assert scheduler.failures == [f"clip0.mp4 (pictures from #{first}): damaged" for first in (0, 36)]


def test_the_pass_that_takes_the_last_task_widens_when_it_would_end_alone_long_after():
    from quillon.media import Segment
    from quillon.pipeline.scheduling import Policy, Scheduler
    from quillon.pipeline.sources import Task

    tasks = [Task(n, 0, "clip.mp4", Segment("clip.mp4", 0, n, 12 * n, None if n == 3 else 12 * n + 12, 12), 12, 12 * n)
             for n in range(4)]

    def widens(mine, theirs, shown=(100, 100), left=0, gone=(), widening=True, start=False):
        # Whether die 0 widens as it takes the last task but `left`, owing `mine` pictures with it and die 1
        # `theirs`, both at 100 a second.
        scheduler = Scheduler(tasks, [], {0: None, 1: None}, None, None, None, widening=widening)
        scheduler.started = {0, 1}
        scheduler.began -= 1.0
        scheduler.lanes[0].pictures, scheduler.lanes[1].pictures = shown
        scheduler._claim(1, 0)
        scheduler.pending = [1, 2, 3][:1 + left]
        scheduler.owed = {0: mine - 12, 1: theirs}
        scheduler.gone = set(gone)
        scheduler._claim(0, scheduler.pending[-1], start=start)
        return scheduler.wide[0]

    assert Policy().widen_after == 0.1 and Policy().pace_pictures == 8
    assert not widens(40, 35) and widens(40, 20) and widens(40, 20, start=True)  # a new pass or one going on
    assert widens(31, 20) and not widens(29, 20)
    assert widens(12, 60, gone=[1])  # the other die has ended: its processor is idle
    assert not widens(40, 10, shown=(400, 100)) and widens(40, 10, shown=(100, 400))  # at each die's pace
    assert not widens(40, 5, left=1)                         # tasks left for the other die
    assert not widens(40, 5, widening=False)                 # the user fixed the threads
    # Before the paces tell, at equal paces: when the others owe a third of what it does or less.
    assert widens(60, 20, shown=(Policy().pace_pictures - 1, 100)) and not widens(60, 21, shown=(0, 0))

    # A die's first task set aside for it counts as its own: the die with the long first segment widens.
    scheduler = Scheduler([*tasks[:1], dataclasses.replace(tasks[1], pictures=840)], [], {0: None, 1: None}, None,
                          None, None)
    scheduler.take(1)
    assert scheduler.wide[1] and scheduler.take(0) and not scheduler.wide[0]


REUSE = """
import ctypes, resource, sys
from quillon.pipeline.allocator import keep_freed_blocks
set = keep_freed_blocks() if sys.argv[1] == "tuned" else None
libc = ctypes.CDLL(None)
libc.malloc.restype, libc.malloc.argtypes, libc.free.argtypes = ctypes.c_void_p, [ctypes.c_size_t], [ctypes.c_void_p]

def touched_and_freed():
    blocks = [libc.malloc(1 << 20) for _ in range(16)]
    for block in blocks:
        ctypes.memset(block, 1, 1 << 20)
    for block in blocks:
        libc.free(block)

touched_and_freed()
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
touched_and_freed()
print(set, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
"""


def test_the_main_job_keeps_freed_blocks_for_reuse_unless_the_user_set_the_allocator():
    def run(mode, **settings):
        done = subprocess.run([sys.executable, "-c", REUSE, mode], capture_output=True, text=True, check=True,
                              env=dict(os.environ, PYTHONPATH=f"{MODULE_DIR}:{ROOT / 'python'}", **settings))
        answer, faults = done.stdout.split()
        return answer, int(faults)

    _, plain = run("plain")
    answer, tuned = run("tuned")
    assert answer == "True" and plain > 2000 and tuned < plain / 10  # 16 MiB faulted in again, or not
    assert run("tuned", MALLOC_TRIM_THRESHOLD_="131072")[0] == "False"
    assert run("tuned", GLIBC_TUNABLES="glibc.malloc.trim_threshold=131072")[0] == "False"


@pytest.mark.parametrize("scores", [[0.1, 0.7, 0.7], [np.nan, 0.2, 0.5], [-0.0, 0.0], [np.nan, np.nan]])
def test_the_class_is_the_first_highest_score_and_a_nan_only_when_all_are(scores):
    from quillon.pipeline.classify import Classifier

    for dtype in (np.float32, np.float16):
        x = np.array([scores], dtype)
        first_highest = int(np.argsort(-x.astype(np.float64).reshape(-1), kind="stable")[0])
        assert Classifier(["scores"]).fields(x)["class"] == first_highest


@pytest.mark.parametrize("width, height, even, size", [
    (1920, 1080, True, (240, 136)), (1920, 1080, False, (240, 135)), (500, 376, False, (181, 136)),
    (376, 500, True, (102, 136)), (160, 96, True, (160, 96)), (3, 1001, False, (1, 136)), (2, 2000, True, (2, 136))])
def test_thumbnails_fit_the_tile_without_growing(width, height, even, size):
    assert outputs.tile_size(width, height, even) == size


def test_thumbnails_are_letterboxed_frames_resized_on_the_die(photos):
    with quillon.open(str(photos / "01_odd.jpg")) as video:
        frame = next(video.frames("rgb24"))
        tile = outputs.thumbnail(frame)
        assert tile.shape == (136, 240, 3)
        width, height = outputs.tile_size(333, 211, False)
        left = (240 - width) // 2
        assert np.array_equal(tile[:, left:left + width], frame.to_numpy("rgb24", (width, height)))
        assert not tile[:, :left].any() and not tile[:, left + width:].any()


def test_the_sheet_is_encoded_as_rows_fill_and_decodes_to_the_whole_drawing(tmp_path):
    from PIL import Image

    rng = np.random.default_rng(5)
    step = 240 / 24

    def tiles(count):
        return [outputs.Thumbnail(int(k * step + step / 2), rng.integers(0, 256, (136, 240, 3), np.uint8),
                                  (f"clip.mp4 {k:.2f}s", f"class {k} 0.{k:02d}")) for k in range(count)]

    def drawn(thumbnails):
        """The sheet drawn whole, as one picture."""
        whole = Image.new("RGB", outputs.SHEET_SIZE, outputs.BACKGROUND)
        outputs.draw_cells(whole, thumbnails[:24], 0, 0)
        return np.asarray(whole)

    def written(thumbnails, sampler):
        path, count = outputs.write_sheet(tmp_path, thumbnails, sampler.sheet)
        with Image.open(path) as sheet:
            assert sheet.mode == "RGB" and count == min(24, len(thumbnails))
            return np.asarray(sheet)

    # Thumbnails kept in any order: each row is encoded once its six cells are in, in any order, before
    # the run ends.
    thumbnails = tiles(24)
    sampler = outputs.Sampler(240, sheet=outputs.SheetPng())
    for thumbnail in thumbnails[18:] + thumbnails[6:12] + thumbnails[:5]:
        sampler.keep(thumbnail)
    assert sorted(sampler.sheet.encoded) == [1, 3]
    sampler.keep(thumbnails[5])
    assert len(sampler.sheet.encoded) == 3
    for thumbnail in thumbnails[12:18]:
        sampler.keep(thumbnail)
    assert len(sampler.sheet.encoded) == 4
    assert np.array_equal(written(sampler.chosen(), sampler), drawn(thumbnails))

    # A slot that got two pictures stops its row, and one that gets a second picture after its row was
    # encoded makes that encoding void: the rows of what was chosen that differ are drawn again.
    extra = outputs.Thumbnail(thumbnails[3].position + 1, thumbnails[9].picture, ("extra", "picture"))
    for order, rows in (([extra] + thumbnails, 3), (thumbnails + [extra], 4)):
        sampler = outputs.Sampler(240, sheet=outputs.SheetPng())
        for thumbnail in order:
            sampler.keep(thumbnail)
        assert len(sampler.sheet.encoded) == rows and extra in sampler.kept
        assert np.array_equal(written(sampler.chosen(), sampler), drawn(sampler.chosen()))
    # A short run: the cells left are background.
    few = tiles(7)
    assert np.array_equal(written(few, outputs.Sampler(None)), drawn(few))


def reference_top(tmp_path, rgb):
    import cv2

    net = cv2.dnn.readNetFromONNX(str(demo.builtin_model(tmp_path / "cache")))
    net.setInput(cv2.dnn.blobFromImage(cv2.resize(rgb, (demo.MODEL_SIZE,) * 2), 1 / 255))
    return int(np.argmax(net.forward(net.getUnconnectedOutLayersNames())[0]))


def test_two_clips_at_once_and_a_custom_model_with_labels(tmp_path, capsys, clips):
    labels = tmp_path / "labels.txt"
    labels.write_text("".join(f"colour {name}\n" for name in demo.CLASS_NAMES))
    model = demo.builtin_model(tmp_path / "cache")
    code, out, err = run(tmp_path, capsys, clips["h264.mp4"], clips["annexb.h264"], "--model", model, "--labels",
                         labels, "--softmax", "--top", 3, "--annotate", tmp_path / "annotated.mp4")
    assert code == 0 and "its first output 'colour' is already a softmax's" in err, err  # --softmax twice: said
    probe = ffprobe(tmp_path / "annotated.mp4", "format=format_name:stream=nb_read_frames")
    assert probe["streams"][0]["nb_read_frames"] == "30" and "mp4" in probe["format"]["format_name"]  # the first input
    lines = results(tmp_path)
    assert [line["file"] for line in lines] == [str(clips["h264.mp4"])] * 30 + [str(clips["annexb.h264"])] * 30
    for line in lines:
        assert line["label"] == f"colour {demo.CLASS_NAMES[line['class']]}"
        assert len(line["top"]) == 3 and line["top"][0]["class"] == line["class"]
        assert 0 < line["score"] <= 1 and line["top"][0]["score"] >= line["top"][1]["score"]


def test_inputs_are_told_apart_as_quillon_open_tells_them(tmp_path):
    """A folder gives every picture the package reads in one; a FIFO is a video, never opened to be told (a reader
    waits for its writer, and would take its first bytes)."""
    from PIL import Image

    from quillon.pipeline import sources

    for name in ("a.png", "b.jpg"):
        Image.new("RGB", (16, 16)).save(tmp_path / name)
    assert [(pathlib.Path(i.name).name, i.kind) for i in sources.collect([str(tmp_path)])] == [("a.png", "photo"),
                                                                                                ("b.jpg", "photo")]
    os.mkfifo(tmp_path / "stream.ts")
    found = []
    thread = threading.Thread(target=lambda: found.extend(sources.collect([str(tmp_path / "stream.ts")])), daemon=True)
    thread.start()
    thread.join(10)
    assert [item.kind for item in found] == ["video"]


def test_bad_input_is_refused_with_a_message(tmp_path, capsys, clips):
    text = tmp_path / "notes.txt"
    text.write_text("not a picture\n")
    empty_folder = tmp_path / "empty"
    empty_folder.mkdir()
    bad_model = tmp_path / "model.onnx"
    bad_model.write_bytes(b"\x08\x07garbage" * 10)
    named_jpeg = tmp_path / "notes.jpg"
    named_jpeg.write_text("not a picture\n")
    cases = [
        ([named_jpeg], "notes.jpg: not a JPEG file (named as one, but its first bytes are not a JPEG file's)"),
        ([tmp_path / "missing.mp4"], "missing.mp4: no such file or folder"),
        ([text], "notes.txt: not a video or photo this program reads"),
        ([empty_folder], "empty: the folder holds no JPEG files"),
        ([clips["h264.mp4"], "--model", bad_model], "model.onnx: not a model the runtime can load"),
        ([clips["h264.mp4"], "--model", tmp_path / "absent.onnx"], "absent.onnx: no such file or folder"),
        ([clips["h264.mp4"], "--labels", tmp_path / "absent.txt"], "absent.txt: no such file or folder"),
        (["http://127.0.0.1:9/clip.mp4"], "clip.mp4: cannot be read"),
        (["http://admin:s3cret@127.0.0.1:9/cam.mp4"], "http://admin:***@127.0.0.1:9/cam.mp4: cannot be read"),
    ]
    for arguments, message in cases:
        code, out, err = run(tmp_path, capsys, *arguments)
        assert code == 2 and message in err and "Traceback" not in err, (arguments, err)
        assert "s3cret" not in out + err
    assert "ffmpeg -i" not in run(tmp_path, capsys, text)[2]  # ffmpeg cannot read it either
    blocked = tmp_path / "blocked"
    blocked.write_text("a file where the output folder should be")
    assert cli.main([str(clips["h264.mp4"]), "--out", str(blocked / "out"), "--quiet"]) == 2
    assert "the output folder cannot be written" in capsys.readouterr().err


def test_inputs_that_cannot_be_read_are_listed_and_the_others_complete(tmp_path, capsys, clips):
    text = tmp_path / "notes.txt"
    text.write_text("not a picture\n")
    code, out, err = run(tmp_path, capsys, tmp_path / "missing.mp4", clips["h264.mp4"], text, clips["photos"])
    assert code == 3 and err == "quillon-pipeline: 2 inputs could not be read (listed in the summary); the others' " \
                                "results are written\n"
    assert [line["file"] for line in results(tmp_path)] == [str(clips["h264.mp4"])] * 30 + sorted(
        str(photo) for photo in clips["photos"].iterdir())
    unread = out.split("inputs not read: 2\n")[1].splitlines()[:2]
    assert unread[0] == f"    {tmp_path / 'missing.mp4'}: no such file or folder"
    assert unread[1].startswith(f"    {text}: not a video or photo")
    # None readable: each said, nothing run.
    code, out, err = run(tmp_path, capsys, tmp_path / "missing.mp4", text)
    assert code == 2 and out == "" and len(err.splitlines()) == 2 and "missing.mp4: no such file" in err


def test_a_corrupt_picture_or_photo_costs_only_itself(tmp_path, capsys, clips):
    clean = encode(tmp_path / "clean.h264", 16, "-c:v", "libx264", "-g", "1")  # every picture stands alone
    data = bytearray(clean.read_bytes())
    # Picture 8's slice: keep its start code and header, scramble the rest.
    starts = [i for i in range(len(data) - 3) if data[i:i + 3] == b"\x00\x00\x01"]
    slices = [i for i in starts if data[i + 3] & 0x1F == 5]
    begin, end = slices[8] + 5, next(s for s in starts if s > slices[8]) - 1
    noise = np.random.default_rng(1).integers(1, 256, end - begin, dtype=np.uint8)
    data[begin:end] = noise.tobytes().replace(b"\x00", b"\x01")
    corrupt = tmp_path / "corrupt.h264"
    corrupt.write_bytes(bytes(data))
    code, out, err = run(tmp_path, capsys, corrupt)
    assert code == 0, err
    expected = reference_classes(tmp_path, clean)
    got = [line["class"] for line in results(tmp_path)]
    assert len(got) in (len(expected), len(expected) - 1)  # concealed, or dropped by the decoder
    assert "damage in the streams: " in out and "[h264 @" not in err
    assert got[:8] == expected[:8] and got[-7:] == expected[-7:]

    folder = corrupt_photo_folder(tmp_path, clips)
    code, out, err = run(tmp_path, capsys, folder)
    assert code == 0, err
    assert [pathlib.Path(line["file"]).name for line in results(tmp_path)] == ["b.jpg"]
    assert "skipped (corrupt or failed): 1" in out and f"{folder / 'a.jpg'}: " in out


def corrupt_photo_folder(tmp_path, clips):
    """b.jpg, a photo, and a.jpg, the same cut off inside a Huffman table."""
    folder = tmp_path / "jpegs"
    folder.mkdir()
    photo = (clips["photos"] / "02.jpg").read_bytes()
    (folder / "b.jpg").write_bytes(photo)
    tables = photo.index(b"\xff\xc4", photo.index(b"\xff\xc0"))
    (folder / "a.jpg").write_bytes(photo[:tables + 10] + b"\xff\xd9")
    return folder


def test_results_are_written_in_order_as_tasks_finish(tmp_path):
    from quillon.pipeline.sources import Input

    writer = outputs.ResultsWriter(tmp_path, [Input("a", "video", fps=10.0, timestamps=False), Input("b", "video")])
    writer.add(1, 0, {"pts": None, "class": 1})         # waits for task 0
    writer.add(0, 0, {"pts": None, "class": 0})
    writer.add(2, 1, {"pts": 7.5, "class": 2})
    writer.task_done(1)
    assert writer.lines == 1                             # task 0 is still running
    writer.task_done(0)
    assert writer.lines == 3
    writer.add(2, 1, {"pts": 7.75, "class": 3})
    assert writer.lines == 3                             # batched until its task ends
    writer.close()                                       # or for an interrupted run to close the file
    assert writer.lines == 4
    writer.commit()
    lines = [json.loads(line) for line in (tmp_path / "results.jsonl").read_text().splitlines()]
    assert [(line["file"], line["picture"], line["pts"], line["class"]) for line in lines] == [
        ("a", 0, 0.0, 0), ("a", 1, 0.1, 1), ("b", 0, 7.5, 2), ("b", 1, 7.75, 3)]


def program(*arguments, file_size_limit=None, script=MAIN, path=f"{MODULE_DIR}:{ROOT / 'python'}"):
    """The main job in a process of its own, as a user or CI starts it."""
    def limit():
        if file_size_limit is not None:  # writes past the limit fail as on a full disk
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
    return subprocess.Popen([sys.executable, str(script), *map(str, arguments)],
                            env=dict(os.environ, PYTHONPATH=path), preexec_fn=limit,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_the_main_job_exits_0_every_time(tmp_path):
    def demo_run(number):
        return program("--demo-pictures", 10, "--cache", tmp_path / "cache", "--out", tmp_path / f"out{number}",
                       "--quiet")
    # The example with the main job's command line, as its earlier self took
    # it, two at once making the clip and the model in one fresh cache.
    makers = [program("--demo-pictures", 10, "--cache", tmp_path / "cache", "--out", tmp_path / f"first{i}",
                      "--quiet", script=ROOT / "examples" / "pipeline.py", path=str(MODULE_DIR)) for i in (0, 1)]
    assert [(m.wait(timeout=300), m.stderr.read()) for m in makers] == [(0, "")] * 2
    runs = []
    for _ in range(10):  # two at a time, one per core
        processes = [demo_run(1), demo_run(2)]
        runs += [(process.returncode, err[-200:]) for process in processes
                 for _, err in [process.communicate(timeout=300)]]
    assert [code for code, _ in runs] == [0] * 20, runs


def test_a_full_disk_gets_one_line_and_keeps_the_previous_outputs(tmp_path, capsys, clips):
    code, _, err = run(tmp_path, capsys, clips["h264.mp4"])
    assert code == 0, err
    out = tmp_path / "out"
    names = ["results.jsonl", "contact_sheet.png"]
    previous = [(out / name).read_bytes() for name in names]
    cases = [  # the results fail midway; the contact sheet fails; a fresh cache fails
        (clips["h264.mp4"], tmp_path / "cache", 1000),
        (clips["h264.mp4"], tmp_path / "cache", len(previous[0]) + 1000),
        ("--demo-pictures", 2, tmp_path / "fresh cache", 1000),
    ]
    for *arguments, cache, limit in cases:
        process = program(*arguments, "--out", out, "--cache", cache, "--quiet", file_size_limit=limit)
        _, err = process.communicate(timeout=120)
        assert process.returncode == 2 and len(err.strip().splitlines()) == 1, (limit, err)
        assert "cannot be written" in err
        assert [(out / name).read_bytes() for name in names] == previous
        partial = out / "results.partial.jsonl"
        if partial.exists():
            text = partial.read_text()
            assert text == "" or text.endswith("\n")
            [json.loads(line) for line in text.splitlines()]
        assert not (out / "contact_sheet.partial.png").exists()


def handlers_in(process, out):
    """The program's first lines ran: SIGTERM, which the interpreter leaves alone, is caught."""
    with open(f"/proc/{process.pid}/status") as status:
        caught = int(next(line for line in status if line.startswith("SigCgt")).split()[1], 16)
    return bool(caught & (1 << (signal.SIGTERM - 1)))


def mapped(library):
    """An import of the program is under way: the extension it loads is mapped."""
    def check(process, out):
        with open(f"/proc/{process.pid}/maps") as maps:
            return library in maps.read()
    return check


def running(process, out):
    """Results are being written: pictures are going through."""
    return (out / "results.partial.jsonl").stat().st_size > 0


@pytest.mark.parametrize("signum, moment", [
    (signal.SIGINT, handlers_in), (signal.SIGINT, mapped("numpy")), (signal.SIGINT, mapped("_quillon_pybind11")),
    (signal.SIGINT, running), (signal.SIGTERM, handlers_in), (signal.SIGTERM, running)],
    ids=["SIGINT-at-start", "SIGINT-importing-numpy", "SIGINT-importing-the-module", "SIGINT-running",
         "SIGTERM-at-start", "SIGTERM-running"])
def test_a_signal_at_any_moment_stops_with_one_line(tmp_path, clips, signum, moment):
    out = tmp_path / "out"
    out.mkdir()
    (out / "results.jsonl").write_text('{"previous": "run"}\n')
    # Ten times the clip: long enough to be caught running.
    process = program(*[clips["h264.mp4"]] * 10, "--out", out, "--cache", tmp_path / "cache")
    for _ in range(10000):  # bounded: without the moment, the signal goes anyway
        with contextlib.suppress(OSError, StopIteration):
            if moment(process, out):
                break
        time.sleep(0.001)
    process.send_signal(signum)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 130 and "Traceback" not in err, err
    assert err.strip().splitlines()[-1] == "quillon-pipeline: interrupted"
    assert (out / "results.jsonl").read_text() == '{"previous": "run"}\n'
    partial = out / "results.partial.jsonl"
    if moment is running:  # every finished picture's line, whole, in order
        lines = [json.loads(line) for line in partial.read_text().splitlines()]
        assert lines and [line["picture"] for line in lines[:30]] == list(range(min(30, len(lines))))


def test_sigint_in_the_first_second_gives_one_line_or_a_complete_run():
    # Each way of starting the program, the signal anywhere in its start (imports, extension modules, the model)
    # or its run: status 130 with one line, or a complete run whose model outputs keep their names.
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "sigint-stress.py"), "20"], capture_output=True,
                          text=True, timeout=600, env=dict(os.environ, QUILLON_BUILD_DIR=str(MODULE_DIR.parent)))
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_second_run_into_the_same_folder_is_refused_while_the_first_runs(tmp_path, capsys, clips):
    out = tmp_path / "out"
    first = program(*[clips["h264.mp4"]] * 10, "--out", out, "--cache", tmp_path / "cache", "--quiet")
    while not (out / "results.partial.jsonl").exists() and first.poll() is None:
        time.sleep(0.01)
    code, _, err = run(tmp_path, capsys, clips["annexb.h264"])  # the same --out
    assert code == 2 and err == (f"quillon-pipeline: error: {out}: another run is writing to this output folder "
                                 f"(process {first.pid}); give another --out\n")
    assert first.wait(timeout=300) == 0, first.stderr.read()
    assert [line["picture"] for line in results(tmp_path)] == list(range(30)) * 10  # the first run's, whole
    assert run(tmp_path, capsys, clips["annexb.h264"])[0] == 0  # the folder is free again


def test_labels_annotation_sheet_order_and_utilisation_as_documented(tmp_path, capsys, clips, monkeypatch):
    # A labels file names the built-in model's classes too; one with fewer labels than classes is refused.
    labels = tmp_path / "labels.txt"
    labels.write_text("".join(f"colour {name}\n" for name in demo.CLASS_NAMES))
    chosen = []
    finish = outputs.SheetPng.finish
    monkeypatch.setattr(outputs.SheetPng, "finish", lambda sheet, cells: chosen.append(cells) or finish(sheet, cells))
    code, _, err = run(tmp_path, capsys, clips["annexb.h264"], clips["photos"], "--labels", labels)
    assert code == 0, err
    assert {line["label"] for line in results(tmp_path)} <= {f"colour {name}" for name in demo.CLASS_NAMES}
    # The sheet's cells follow the inputs' order, whether or not their lengths are known.
    files = [cell.caption[0].split()[0] for cell in chosen[-1]]
    assert files == sorted(files, key=lambda name: name.endswith(".jpg")) and files[-1].endswith(".jpg"), files
    labels.write_text("red\ngreen\n")
    code, _, err = run(tmp_path, capsys, clips["h264.mp4"], "--labels", labels)
    assert code == 2 and err == f"quillon-pipeline: error: {labels}: 2 labels for the model's 9 classes (one label " \
                                "a line, in the order of its first output)\n"

    # An annotated video the encoder cannot write is refused before the run, not after it.
    (tmp_path / "out" / "results.jsonl").unlink()
    code, _, err = run(tmp_path, capsys, clips["h264.mp4"], "--annotate", tmp_path / "a3.avi")
    assert code == 2 and "a3.avi: --annotate writes H.264 into .mp4, .mkv" in err and "Traceback" not in err
    assert sorted(os.listdir(tmp_path / "out")) == [job.LOCK, "contact_sheet.png"]  # the first run's: no work done

    # The progress line has each die's decoder, DSP and AI utilisation.
    import io

    from quillon.pipeline import progress

    line = progress.Progress(10, [0, 1], quiet=False, stream=io.StringIO())
    try:
        assert re.search(r"\| dec/dsp/ai \d+:0 \d+/\d+/\d+% \d+:1 \d+/\d+/\d+%$", line.line(2)), line.line(2)
    finally:
        line.close()


def test_messages_are_said_once_and_only_where_they_help(tmp_path, capsys, clips):
    # --quiet: the codec's warnings about a damaged stream are counted in the summary, not printed.
    data = bytearray(encode(tmp_path / "mjpeg.avi", 10, "-c:v", "mjpeg").read_bytes())
    fifth = [k for k in range(len(data) - 1) if data[k:k + 2] == b"\xff\xd8"][4]
    data[fifth:fifth + 3000] = bytes(3000)
    (tmp_path / "damaged.avi").write_bytes(bytes(data))
    process = program(tmp_path / "damaged.avi", "--quiet", "--out", tmp_path / "out", "--cache", tmp_path / "cache")
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0 and "[ME]" not in err, err

    # The same host-decoded clip twice: its note once.
    code, out, err = run(tmp_path, capsys, clips["mpeg4.avi"], clips["mpeg4.avi"])
    assert code == 0 and out.count("has no decoder on the card") == 1, out

    # The README's first program as written, with a model of two outputs (the built-in one).
    readme = (ROOT / "README.md").read_text()
    first = readme.split("## A first program")[1].split("```python")[1].split("```")[0]
    first = first.replace('"net.onnx"', repr(str(demo.builtin_model(tmp_path / "cache"))))
    done = subprocess.run([sys.executable, "-c", first.replace('"clip.mp4"', repr(str(clips["h264.mp4"])))],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=f"{MODULE_DIR}:{ROOT / 'python'}"))
    assert done.returncode == 0 and len(done.stdout.splitlines()) == 31, done.stderr


def test_a_damaged_photo_is_marked_in_its_line_and_the_summary(tmp_path, capsys, samples):
    """A JPEG cut to a third decodes with its missing rows made up: its line says so, the whole file's does not."""
    photos = tmp_path / "photos"
    photos.mkdir()
    data = (samples / "labelme/semantic_segmentation/data_dataset_voc/JPEGImages/2011_000003.jpg").read_bytes()
    (photos / "a_whole.jpg").write_bytes(data)
    (photos / "b_cut.jpg").write_bytes(data[:len(data) // 3])
    code, out, _ = run(tmp_path, capsys, photos)
    assert code == 0
    assert [line.get("damaged") for line in results(tmp_path)] == [None, True]
    assert f"damaged (decoded with concealed damage): 1\n    {photos / 'b_cut.jpg'}: 1 picture" in out
