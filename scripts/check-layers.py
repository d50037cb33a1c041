#!/usr/bin/env python3
"""Checks that the source folders include each other in one direction only, and that CMake
knows it.

The order is the one CMakeLists.txt builds the areas in (VORNA_AREAS, plus the areas it adds
for one platform): an area may include its own headers and those of the areas listed before
it, never one listed after it. main.cpp sits on top. And every area another one includes is
named (vorna_<area>) in the including area's CMakeLists.txt, so the link order is the real one.
Inside audio/ the rooms keep their own order (dsp < backend < send, receive < engine), and the
send and receive chains never include each other.
Prints every problem and exits 1 if there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
cmake = (root / "CMakeLists.txt").read_text(encoding="utf-8")

areas_line = re.search(r"set\(VORNA_AREAS\s+([a-z0-9_\s]+)\)", cmake)
if not areas_line:
    sys.exit("check-layers: no set(VORNA_AREAS ...) in CMakeLists.txt")
order = areas_line.group(1).split()
# Platform-only areas are prepended to the list: they sit below everything.
order = re.findall(r"list\(PREPEND VORNA_AREAS ([a-z0-9_]+)\)", cmake) + order
rank = {area: index for index, area in enumerate(order)}

src = root / "src"
folders = {p.name for p in src.iterdir() if p.is_dir()}
unlisted = sorted(folders - set(order))
problems = [f"src/{name}/ is not listed in VORNA_AREAS" for name in unlisted]

include = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/', re.MULTILINE)
included = {}  # area -> the other areas its files include
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp") or not path.is_file():
        continue
    relative = path.relative_to(src)
    area = relative.parts[0] if len(relative.parts) > 1 else None  # None: main.cpp, the top
    for target in sorted(set(include.findall(path.read_text(encoding="utf-8")))):
        if target == area or target not in rank:
            continue
        if area is not None:
            included.setdefault(area, set()).add(target)
        if area is not None and (area not in rank or rank[target] > rank[area]):
            problems.append(f"src/{relative} includes {target}/, which sits above {area}/")

for area, targets in sorted(included.items()):
    cmake_file = src / area / "CMakeLists.txt"
    named = set(re.findall(r"vorna_([a-z0-9_]+)", cmake_file.read_text(encoding="utf-8"))) if cmake_file.exists() else set()
    for target in sorted(targets - named):
        problems.append(f"src/{area}/ includes {target}/ but its CMakeLists.txt does not link vorna_{target}")

# Inside audio/ the rooms follow the same rule: generic DSP at the floor, then the device
# layer, then the two chains, which never include each other, and the engine on top.
audio_rooms = {"dsp": 0, "backend": 1, "send": 2, "receive": 2, "engine": 3}
audio_include = re.compile(r'^\s*#\s*include\s+"audio/([a-z0-9_]+)/', re.MULTILINE)
audio = src / "audio"
for path in sorted(audio.rglob("*")):
    if path.suffix not in (".h", ".cpp") or not path.is_file():
        continue
    relative = path.relative_to(audio)
    if len(relative.parts) == 1:
        problems.append(f"src/audio/{relative} sits in no room ({', '.join(audio_rooms)})")
        continue
    room = relative.parts[0]
    if room not in audio_rooms:
        problems.append(f"src/audio/{room}/ is not an audio room ({', '.join(audio_rooms)})")
        continue
    for target in sorted(set(audio_include.findall(path.read_text(encoding="utf-8")))):
        if target == room or target not in audio_rooms:
            continue
        if audio_rooms[target] >= audio_rooms[room]:
            problems.append(f"src/audio/{relative} includes audio/{target}/, which does not sit below {room}/")

for problem in problems:
    print(problem)
if problems:
    sys.exit(1)
print(f"layers: {' < '.join(order)}: no include runs back up, CMake links what each area includes")
print("audio rooms: dsp < backend < send, receive < engine: no include runs back up or across the chains")
