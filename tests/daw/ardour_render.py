#!/usr/bin/env python3
"""Renders every class in Ardour, as its VST3 plugin and as its LV2 plugin,
with parameters away from their defaults, and compares the exported float
samples bit for bit with what `plusfx render -f float` makes of the same
input with the same parameters (shifted by the latency a plugin reports,
which Ardour compensates).

One ardour7-lua run builds a session with a track per case: stereo, with
the plugin (a mono class runs once per channel), its parameters set through
Ardour's controls, the panner bypassed; the input is laid under the tracks
by editing the session file; ardour7-export renders the master bus of a copy
with only the case's track active, so the plugin state comes back from the
saved session as a user's would.

Ardour runs every plugin on silence between activating it, as the session
loads, and the export's first sample: for Ardour 7.3 at 48 kHz with the
export pre-roll off, 7936 samples (its pre-roll cycle and the engine cycles
around the transport's start; a second of pre-roll adds 46 cycles of 1024),
which it reports nowhere. The classes that rest on silence do not show it;
the delay does (its ring takes a tiny offset with every sample and its heads
move), so for it the length is found rather than assumed: the export's first
samples, which the input has not reached yet, are looked up in what
`plusfx render` makes of silence alone, and a length found there counts only
when that much silence followed by the input renders the whole export bit
for bit.

Exit status 77 (skipped) when Ardour is not installed."""

import argparse
import concurrent.futures
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ardour_session  # noqa: E402

RATE = 48000
SESSION = "render"
FRAMES = 24000
ARDOUR_LIBS = Path("/usr/lib/ardour7")

# Each class with parameters away from its defaults, by the rows' symbols
# (the names of --set and of the plugins' parameters, in the rows' order).
CASES = {
    "+matrix~": [("midGain", -3), ("sideGain", 6), ("direction", 1)],
    "+decimate~": [("bitDepth", 6), ("folding", 3)],
    "+compand~": [("ratio", 0.25), ("threshold", -20), ("attack", 5), ("release", 200),
                  ("makeupGain", 6), ("rmsDetect", 1)],
    "+polyshape~": [("p1", -6), ("p2", -12), ("p3", -18), ("p5", -30)],
    "+tapewarp~": [("time", 50), ("feedback", 60), ("pitchFactor", 19), ("loopDepth", 40)],
}
# The parameter index of each symbol: the rows' order, as the plugins give them.
ORDER = {
    "+matrix~": ["midGain", "sideGain", "direction"],
    "+decimate~": ["bitDepth", "folding"],
    "+compand~": ["ratio", "threshold", "attack", "release", "softKnee", "makeupGain",
                  "rmsDetect"],
    "+polyshape~": ["p1", "p2", "p3", "p4", "p5", "p7"],
    "+tapewarp~": ["time", "feedback", "pitchFactor", "octave", "loopDepth"],
}
LATENCY = {"+decimate~": 256}
# The classes whose state after the silence Ardour runs before an export
# depends on its length (see above), the longest lead looked for, and how
# many of the export's first samples are looked up: fewer than the input
# needs to reach the output (the delay's 50 ms, 2400 samples, at the least).
LEAD_SHOWS = {"+tapewarp~"}
LONGEST_LEAD = 10 * RATE
LOOKED_UP = 256
# A lead that the export's first samples fit but the whole export does not is
# tried, up to this many: more would mean those samples say too little (all
# silent, say) to find the lead by.
MOST_TRIED = 16
# What the plugins send for the parameters a case leaves alone: each row's
# initial value (a class may start elsewhere, below a range no value reaches).
INITIAL = {
    "+matrix~": [0, 0, 0],
    "+decimate~": [32, 0],
    "+compand~": [0.9285714285714286, -40, 20, 500, 0, 0, 0],
    "+polyshape~": [0, -60, -60, -60, -60, -60],
    "+tapewarp~": [300, 0, 0, 0, 25],
}


def plugin_values(cls):
    """Every parameter as the plugin sends it: the case's, else the initial."""
    given = dict(CASES[cls])
    return [(symbol, given.get(symbol, initial))
            for symbol, initial in zip(ORDER[cls], INITIAL[cls])]


def test_input():
    """Two channels of tones and noise, quiet and loud in turn (the
    compressor's detector moves, the delay's feedback builds up)."""
    seed = 12345
    left, right = [], []
    for i in range(FRAMES):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        noise = seed / 0x7FFFFFFF - 0.5
        level = 0.9 if (i // 3000) % 2 else 0.05
        t = i / RATE
        left.append(level * (0.6 * math.sin(2 * math.pi * 220 * t) + 0.3 * noise))
        right.append(level * (0.5 * math.sin(2 * math.pi * 331 * t + 1) - 0.2 * noise))
    return [left, right]


def word(cls):
    return cls[1:-1]


def lua_script(work, cases):
    """One ardour7-lua run making one session with a track per case (Ardour
    7.3 hangs closing a second session in one process)."""
    lines = [
        'ARDOUR.config():set_hide_dummy_backend(false)',
        'assert(AudioEngine:set_backend("None (Dummy)", "", ""))',
        f'local s = create_session("{work / SESSION}", "{SESSION}", {RATE})',
        'assert(s, "no session")',
        's:cfg():set_use_region_fades(false)',
    ]
    for name, cls, kind in cases:
        plugin_type = "VST3" if kind == "vst3" else "LV2"
        lines += [
            f'for track in s:new_audio_track(2, 2, nil, 1, "{name}", '
            'ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):iter() do',
            f'  local p = ARDOUR.LuaAPI.new_plugin(s, "plusfx {word(cls)}", '
            f'ARDOUR.PluginType.{plugin_type}, "")',
            f'  assert(not p:isnil(), "no plugin plusfx {word(cls)} ({plugin_type})")',
            '  assert(track:add_processor_by_index(p, 0, nil, true) == 0)',
        ]
        for symbol, value in CASES[cls]:
            index = ORDER[cls].index(symbol)
            lines.append(f'  assert(ARDOUR.LuaAPI.set_processor_param(p, {index}, {value}))')
        lines += ['  track:panner_shell():set_bypassed(true)', 'end']
    lines += [
        # Engine cycles deliver the values to the plugins before the state is
        # saved: wait for the engine to have processed a few cycles' worth of
        # samples (however long a busy machine takes), not for a time.
        'local start = AudioEngine:processed_samples()',
        'local waited = 0',
        'while AudioEngine:processed_samples() - start < 16384 do',
        '  ARDOUR.LuaAPI.usleep(10000)',
        '  waited = waited + 1',
        '  assert(waited < 30000, "the engine processed nothing in five minutes")',
        'end',
        's:save_state("", false, false, false, false, false)',
        'close_session()',
    ]
    return "\n".join(lines) + "\n"


def same(a, b):
    """Two samples with the same 32 bits (-0 is not 0, a NaN is itself)."""
    if a == b:
        return math.copysign(1, a) == math.copysign(1, b)
    return a != a and b != b and struct.pack("<f", a) == struct.pack("<f", b)


def first_difference(got, want, shift):
    """The first (channel, frame) where the export differs from want, which
    runs `shift` samples ahead of it (a latency, or a lead of silence), or
    None."""
    if len(got) != len(want):
        return ("channels", len(got), len(want))
    for c in range(len(want)):
        n = len(want[c]) - shift
        if len(got[c]) < n:
            return ("length", len(got[c]), n)
        for i in range(n):
            if not same(got[c][i], want[c][i + shift]):
                return (c, i, got[c][i], want[c][i + shift])
    return None


def leads(got, silent):
    """Every lead k at which the render of silence goes on as the export
    begins: its samples from k on are the export's first LOOKED_UP."""
    heads = [ch[:LOOKED_UP] for ch in got]
    found = []
    for k in range(len(silent[0]) - LOOKED_UP + 1):
        if all(same(silent[c][k], heads[c][0]) for c in range(len(got))) and all(
                all(same(a, b) for a, b in zip(silent[c][k:k + LOOKED_UP], heads[c]))
                for c in range(len(got))):
            found.append(k)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plusfx", required=True)
    ap.add_argument("--vst3", required=True, help="the folder of the .vst3 bundles")
    ap.add_argument("--lv2", required=True, help="the folder holding plusfx.lv2")
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    tools = [shutil.which("ardour7-lua"), shutil.which("ardour7-export"),
             ARDOUR_LIBS / "ardour-vst3-scanner"]
    if not tools[0] or not tools[1] or not tools[2].exists():
        print("SKIPPED: Ardour 7 is not installed (apt-get install ardour, "
              "or tools/setup daw)")
        return 77

    work = Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    home = work / "home"
    (home / ".vst3").mkdir(parents=True)
    env = dict(os.environ, HOME=str(home), LV2_PATH=str(Path(args.lv2).resolve()),
               LD_LIBRARY_PATH=str(ARDOUR_LIBS))

    # Ardour lists a VST3 bundle only once its scanner has seen it, at the
    # path Ardour finds it under (~/.vst3), and only while the bundle is
    # older than the scan: a copy dated a day back.
    for cls in CASES:
        bundle = home / ".vst3" / f"plusfx-{word(cls)}.vst3"
        shutil.copytree(Path(args.vst3).resolve() / bundle.name, bundle)
        old = os.stat(bundle).st_mtime - 86400
        for path in [bundle, *bundle.rglob("*")]:
            os.utime(path, (old, old))
        subprocess.run([str(tools[2]), str(bundle)], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # Ardour flushes denormals to zero by default, which no other host here
    # does (the classes' results are exact with denormals kept), and runs
    # two seconds of silence through every plugin before an export, which
    # `plusfx render` does not.
    config = home / ".config" / "ardour7"
    config.mkdir(parents=True)
    (config / "config").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<Ardour>\n  <Config>\n'
        '    <Option name="denormal-model" value="DenormalNone"/>\n'
        '    <Option name="export-preroll" value="0"/>\n  </Config>\n</Ardour>\n')

    channels = test_input()
    input_wav = work / "input.wav"
    ardour_session.write_float_wav(input_wav, RATE, channels)

    cases = [(f"{kind}-{word(cls)}", cls, kind) for cls in CASES for kind in ("vst3", "lv2")]
    script = work / "sessions.lua"
    script.write_text(lua_script(work, cases))
    made = subprocess.run(["ardour7-lua", str(script)], env=env, capture_output=True,
                          text=True, timeout=600)
    if made.returncode != 0 or "\nError: " in "\n" + made.stdout + made.stderr:
        print(made.returncode, made.stdout[-2000:], made.stderr[-2000:])
        print("FAILED: ardour7-lua could not build the sessions")
        return 1

    ardour_session.place_input(work / SESSION, SESSION, RATE, channels)

    def reference(cls, samples, lead, stem):
        """What `plusfx render -f float` makes of `lead` samples of silence
        and then `samples`, with the case's parameters."""
        given = stem.with_suffix(".in.wav")
        ardour_session.write_float_wav(given, RATE, [[0.0] * lead + ch for ch in samples])
        made = stem.with_suffix(".wav")
        sets = [a for symbol, value in plugin_values(cls) for a in ("--set", f"{symbol}={value}")]
        subprocess.run([args.plusfx, "render", "-c", cls, *sets, "-f", "float", "-o", str(made),
                        str(given)], check=True, capture_output=True)
        return ardour_session.read_float_wav(made)[0]

    def render(case):
        # Each case exports its own copy of the session, with every other
        # track inactive, so that exports can run side by side.
        name, cls, kind = case
        folder = work / f"export-{name}"
        shutil.copytree(work / SESSION, folder, symlinks=True)
        ardour_session.keep_only_track(folder / f"{SESSION}.ardour", name)
        # Each export writes Ardour's configuration files as it starts and
        # ends: exports side by side each get a copy of their own, so that
        # none reads a file another is writing.
        config = work / f"config-{name}"
        shutil.copytree(home / ".config", config, symlinks=True)
        out = work / f"{name}-ardour.wav"
        # Ardour 7.3's export start disconnects a signal on a thread of its
        # own while the process thread runs, and now and then that aborts
        # the export in free() (ExportHandler::start_timespan_bg, in
        # libardour; seen about once in fifty exports, with or without other
        # exports beside it). An export that Ardour aborted so is run again,
        # twice at most; what it renders is compared as ever.
        for attempt in range(3):
            export = subprocess.run(["ardour7-export", "-b", "float", "-o", str(out),
                                     str(folder), SESSION],
                                    env=dict(env, XDG_CONFIG_HOME=str(config)),
                                    capture_output=True, text=True, timeout=600)
            if export.returncode != -signal.SIGABRT:
                break
            print(f"{name}: ardour7-export aborted at its start; run again")
        if export.returncode != 0 or not out.exists():
            return f"{name}: ardour7-export failed: {export.stdout[-400:]} {export.stderr[-400:]}"
        got, _ = ardour_session.read_float_wav(out)
        if cls not in LEAD_SHOWS:
            want = reference(cls, channels, 0, work / f"{name}-plusfx")
            diff = first_difference(got, want, LATENCY.get(cls, 0))
            return f"{name}: differs at {diff}" if diff else None
        silent = reference(cls, [[0.0] * LONGEST_LEAD for _ in channels], 0,
                           work / f"{name}-silence")
        found = leads(got, silent)
        if not found:
            return f"{name}: its start is in no render of up to {LONGEST_LEAD} samples of silence"
        if len(found) > MOST_TRIED:
            return f"{name}: its start fits {len(found)} leads of silence, too many to try"
        for lead in found:
            want = reference(cls, channels, lead, work / f"{name}-plusfx-{lead}")
            if not first_difference(got, want, lead):
                print(f"{name}: bit-identical after {lead} samples of silence")
                return None
        return f"{name}: differs after each lead of silence its start fits, {found}"

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(render, cases))
    failures = [r for r in results if r]
    for name, cls, kind in cases:
        failed = any(f.startswith(name + ":") for f in failures)
        print(f"{name}: {'failed' if failed else 'bit-identical'}"
              f" ({FRAMES - LATENCY.get(cls, 0)} frames x 2 channels)")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
