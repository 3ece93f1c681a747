"""Puts a stereo input under every track of an Ardour session and sets the
session's range to it, by editing the session file: Ardour 7.3's Lua has no
binding that imports audio. Each channel becomes a mono float WAV among the
session's audio files, one whole-file region of both is laid at 0 on every
track's playlist (no fades), and the session range spans it."""

import struct
import xml.etree.ElementTree as ET
from pathlib import Path

# Ardour 7 writes audio-time positions as "a" and superclock ticks.
SUPERCLOCK = 282240000


def write_float_wav(path, rate, channels):
    """A 32-bit float WAV of equally long channels (lists of floats)."""
    frames = len(channels[0])
    data = bytearray()
    for i in range(frames):
        for ch in channels:
            data += struct.pack("<f", ch[i])
    fmt = struct.pack("<HHIIHH", 3, len(channels), rate, rate * 4 * len(channels),
                      4 * len(channels), 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + bytes(data)
    Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_float_wav(path):
    """The channels of a 32-bit float WAV, as lists of floats, and its rate."""
    raw = Path(path).read_bytes()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    at, fmt, data = 12, None, None
    while at + 8 <= len(raw):
        tag, size = raw[at:at + 4], struct.unpack("<I", raw[at + 4:at + 8])[0]
        chunk = raw[at + 8:at + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", chunk[:16])
        elif tag == b"data":
            data = chunk
        at += 8 + size + (size & 1)
    if not fmt or data is None or fmt[0] not in (3, 0xFFFE) or fmt[5] != 32:
        raise ValueError(f"{path}: not 32-bit float")
    count = fmt[1]
    values = struct.unpack(f"<{len(data) // 4}f", data[:len(data) // 4 * 4])
    return [list(values[c::count]) for c in range(count)], fmt[2]


def place_input(session_dir, name, rate, channels):
    """Lays the channels under every track of session_dir/name.ardour."""
    session_dir = Path(session_dir)
    files = session_dir / "interchange" / name / "audiofiles"
    files.mkdir(parents=True, exist_ok=True)
    frames = len(channels[0])
    for c, samples in enumerate(channels):
        write_float_wav(files / f"input-{c}.wav", rate, [samples])
    file = session_dir / f"{name}.ardour"
    tree = ET.parse(file)
    root = tree.getroot()
    next_id = [int(root.get("id-counter", "100000")) + 1000]

    def new_id():
        next_id[0] += 1
        return str(next_id[0])

    ticks = frames * SUPERCLOCK // rate
    sources = root.find("Sources")
    source_ids = []
    for c in range(len(channels)):
        sid = new_id()
        ET.SubElement(sources, "Source", {
            "name": f"input-{c}.wav", "take-id": "", "type": "audio", "flags": "", "id": sid,
            "natural-position": "a0", "captured-for": "", "channel": "0", "origin": "",
            "gain": "1"})
        source_ids.append(sid)
    for playlist in root.find("Playlists").findall("Playlist"):
        region = {
            "name": "input", "muted": "0", "opaque": "1", "locked": "0", "video-locked": "0",
            "automatic": "0", "whole-file": "0", "import": "0", "external": "0",
            "sync-marked": "0", "left-of-split": "0", "right-of-split": "0", "hidden": "0",
            "position-locked": "0", "valid-transients": "0", "start": "a0",
            "length": f"a{ticks}@a0", "sync-position": "a0", "ancestral-start": "a0",
            "ancestral-length": "a0@a0", "stretch": "1", "shift": "1", "layering-index": "0",
            "tags": "", "contents": "0", "envelope-active": "0", "default-fade-in": "0",
            "default-fade-out": "0", "fade-in-active": "0", "fade-out-active": "0",
            "scale-amplitude": "1", "id": new_id(), "type": "audio", "first-edit": "nothing",
            "channels": str(len(channels))}
        for c, sid in enumerate(source_ids):
            region[f"source-{c}"] = sid
            region[f"master-source-{c}"] = sid
        ET.SubElement(playlist, "Region", region)
    locations = root.find("Locations")
    ET.SubElement(locations, "Location", {
        "id": new_id(), "name": "session", "start": "a0", "end": f"a{ticks}",
        "flags": "IsSessionRange", "locked": "0", "timestamp": "0", "cue": "0"})
    root.set("id-counter", str(next_id[0] + 1))
    tree.write(file, encoding="UTF-8", xml_declaration=True)


def keep_only_track(file, name):
    """Leaves the track `name` and the master bus active, every other route not."""
    tree = ET.parse(file)
    for route in tree.getroot().find("Routes").findall("Route"):
        if route.get("name") not in (name, "Master"):
            route.set("active", "0")
    tree.write(file, encoding="UTF-8", xml_declaration=True)
