#!/usr/bin/env python3
"""Speed and memory of aac-streamer and clip-transcoder against the ffmpeg command-line tool on the
same input, in the same run. Prints one line per measurement and exits 1 when a ratio misses its
bound.

    helpers/bench/media_bench.py [build/Release/bin]

Ratios are ffmpeg's CPU time over ours (higher is better for us):
  aac-streamer, 10 min of 16 kHz mono PCM to AAC          >= 0.9
  aac-streamer peak RSS, 30 min of input over 1 min        <= 1.2
  transcode, 5 min of 44.1 kHz stereo FLAC to 48 kHz AAC   >= 0.8
  copy, 5 min of AAC into MPEG-4                           >= 0.8
"""
import json
import os
import subprocess
import sys
import tempfile
import time

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..', 'build', 'Release', 'bin'))
RUNS = 3  # the best of three evens out a shared machine


def ffmpeg(*args):
    subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y', *args], check=True)


def best_time(command, stdin_path=None):
    """The least CPU time (user + system) of a few runs: steadier than wall time on a shared machine."""
    best = None
    for _ in range(RUNS):
        stdin = open(stdin_path, 'rb') if stdin_path else subprocess.DEVNULL
        child = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        if stdin_path:
            stdin.close()
        if child.returncode != 0:
            raise SystemExit(f'{command[0]} failed: {child.stderr.read().decode()}')
        elapsed = usage.ru_utime + usage.ru_stime
        best = elapsed if best is None else min(best, elapsed)
    return best


def peak_rss_kib(command, stdin_path):
    # A fresh interpreter per measurement: RUSAGE_CHILDREN keeps the largest child it has seen.
    probe = ('import resource, subprocess, sys\n'
             'with open(sys.argv[1], "rb") as f:\n'
             '    subprocess.run(sys.argv[2:], stdin=f, stdout=subprocess.DEVNULL, check=True)\n'
             'print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n')
    out = subprocess.run([sys.executable, '-c', probe, stdin_path, *command], check=True, stdout=subprocess.PIPE)
    return int(out.stdout)


def main():
    failures = 0

    def report(name, value, bound, higher_is_better=True):
        nonlocal failures
        ok = value >= bound if higher_is_better else value <= bound
        failures += 0 if ok else 1
        print(f'{name:58s} {value:6.2f}  ({">=" if higher_is_better else "<="} {bound})  {"ok" if ok else "MISSED"}')

    with tempfile.TemporaryDirectory(prefix='media-bench-') as d:
        p = lambda name: os.path.join(d, name)
        sine = 'sine=frequency=440:sample_rate={rate}:duration={seconds}'
        ffmpeg('-f', 'lavfi', '-i', sine.format(rate=16000, seconds=600), '-f', 's16le', '-ac', '1', p('10min.raw'))
        ffmpeg('-f', 'lavfi', '-i', sine.format(rate=16000, seconds=60), '-f', 's16le', '-ac', '1', p('1min.raw'))
        ffmpeg('-f', 'lavfi', '-i', sine.format(rate=16000, seconds=1800), '-f', 's16le', '-ac', '1', p('30min.raw'))
        ffmpeg('-f', 'lavfi', '-i', 'anoisesrc=sample_rate=44100:duration=300:amplitude=0.3', '-ac', '2', '-c:a', 'flac', p('5min.flac'))
        ffmpeg('-i', p('5min.flac'), '-c:a', 'aac', '-b:a', '128k', p('5min.m4a'))

        streamer = os.path.join(BIN, 'aac-streamer')
        ours = best_time([streamer, p('ours.m4a'), '16000', '16000', '1', '64000'], p('10min.raw'))
        theirs = best_time(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-f', 's16le', '-ar', '16000', '-ac', '1',
                            '-i', p('10min.raw'), '-c:a', 'aac', '-b:a', '64000', p('theirs.m4a')])
        report('aac-streamer, 10 min 16 kHz mono: speed vs ffmpeg', theirs / ours, 0.9)
        rss1 = peak_rss_kib([streamer, p('rss1.m4a'), '16000', '16000', '1', '64000'], p('1min.raw'))
        rss30 = peak_rss_kib([streamer, p('rss30.m4a'), '16000', '16000', '1', '64000'], p('30min.raw'))
        report(f'aac-streamer peak RSS, 30 min / 1 min ({rss30} / {rss1} KiB)', rss30 / rss1, 1.2, higher_is_better=False)

        transcoder = os.path.join(BIN, 'clip-transcoder')
        with open(p('transcode.json'), 'w') as f:
            f.write(json.dumps({'operation': 'transcode', 'input': p('5min.flac'), 'output': p('ours.mp4'),
                                'sampleRate': 48000, 'numberOfChannels': 2, 'bitrate': 128000}) + '\n')
        ours = best_time([transcoder], p('transcode.json'))
        theirs = best_time(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-i', p('5min.flac'), '-ar', '48000',
                            '-c:a', 'aac', '-b:a', '128000', p('theirs.mp4')])
        report('transcode, 5 min 44.1 kHz stereo FLAC to 48 kHz AAC', theirs / ours, 0.8)

        with open(p('copy.json'), 'w') as f:
            f.write(json.dumps({'operation': 'copy', 'input': p('5min.m4a'), 'output': p('copy-ours.mp4')}) + '\n')
        ours = best_time([transcoder], p('copy.json'))
        theirs = best_time(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-i', p('5min.m4a'), '-vn', '-c:a', 'copy',
                            '-f', 'mp4', p('copy-theirs.mp4')])
        report('copy, 5 min AAC into MPEG-4', theirs / ours, 0.8)

    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
