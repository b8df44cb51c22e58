"""The rooms of minibbs/ lean one way: a room's files include only the
headers of the rooms below it (and its own, and the module's interface,
host/). The order is the one minibbs/CMakeLists.txt adds the rooms in, bottom
first, which is also the order their libraries link in. The check also holds
the minibbs/ root to rooms only, and each room to a namespace of its own:
minibbs::<room>, or for the host core's room, channels, the project's own
namespace minibbs (whose nested namespaces are the other rooms')."""

import os
import re
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CMAKE = os.path.join("minibbs", "CMakeLists.txt")
SOURCE = re.compile(r"\.(h|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NAMESPACE = re.compile(r"^namespace\s+(minibbs(?:::\w+)*)\s*\{", re.M)
# The room whose namespace is the project's own.
CORE_ROOM = "channels"
# What a file under minibbs/ may include besides the rooms: the module's
# interface (declarations only).
INTERFACE = ("host/",)


def room_order(root):
    """The rooms, bottom first, from the foreach that adds them."""
    with open(os.path.join(root, CMAKE), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^foreach\(room ([\w ]+)\)\n\s*add_subdirectory\(\$\{room\}\)", text, re.M)
    if not m:
        raise AssertionError(CMAKE + " has no foreach(room ...) that adds the rooms")
    return m.group(1).split()


def own_namespace(room):
    return "minibbs" if room == CORE_ROOM else "minibbs::" + room


def direction_problems(root):
    order = room_order(root)
    rank = {room: i for i, room in enumerate(order)}
    problems = []
    top = os.path.join(root, "minibbs")
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        if os.path.isdir(path) and name not in rank:
            problems.append("minibbs/" + name + "/ is not a room in " + CMAKE)
        elif os.path.isfile(path) and name != "CMakeLists.txt":
            problems.append("minibbs/" + name + " is at the minibbs/ root, outside every room")
    for room in order:
        folder = os.path.join(top, room)
        if not os.path.isdir(folder):
            problems.append(CMAKE + " names the room " + room + ", which has no folder")
            continue
        for name in sorted(os.listdir(folder)):
            if not SOURCE.search(name):
                continue
            file = "minibbs/" + room + "/" + name
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if included.startswith(INTERFACE):
                    continue
                parts = included.split("/")
                if parts[0] != "minibbs" or len(parts) < 3:
                    problems.append(file + " includes " + included + ", which is in no room")
                elif parts[1] not in rank:
                    problems.append(file + " includes " + included + ": " + parts[1] + " is not a room")
                elif rank[parts[1]] > rank[room]:
                    problems.append(file + " includes " + included + ": " + room +
                                    " may not include " + parts[1] + ", which is above it")
            mine = own_namespace(room)
            for ns in NAMESPACE.findall(text):
                inside = ns == mine or ns.startswith(mine + "::")
                others = [r for r in order if r != room and r != CORE_ROOM and
                          (ns == own_namespace(r) or ns.startswith(own_namespace(r) + "::"))]
                if not inside or others:
                    problems.append(file + " opens namespace " + ns + "; room " + room + "'s is " + mine)
    return problems


def write(root, path, text=""):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
        f.write(text)


class IncludeDirection(unittest.TestCase):
    def test_every_include_under_minibbs_runs_down_the_order(self):
        problems = direction_problems(ROOT)
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_an_include_up_the_order_a_stray_file_and_a_borrowed_namespace_are_named(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, CMAKE, "foreach(room text channels shell net)\n  add_subdirectory(${room})\nendforeach()\n")
            write(root, "minibbs/text/ascii.h", "namespace minibbs::text {\n}\n")
            write(root, "minibbs/channels/host.h",
                  '#include "host/host_types.h"\n#include "minibbs/text/ascii.h"\nnamespace minibbs {\n}\n')
            # The shell reaching up into the loop, and into a room that is not one.
            write(root, "minibbs/shell/throttle.cpp",
                  '#include "minibbs/channels/host.h"\n#include "minibbs/net/admission.h"\n'
                  '#include "minibbs/attic/old.h"\nnamespace minibbs::shell {\n}\n')
            # The loop declaring into the shell's namespace.
            write(root, "minibbs/net/admission.h",
                  '#include "minibbs/shell/events.h"\nnamespace minibbs::shell {\n}\n')
            write(root, "minibbs/stray.cpp")
            self.assertEqual(direction_problems(root), [
                "minibbs/stray.cpp is at the minibbs/ root, outside every room",
                "minibbs/shell/throttle.cpp includes minibbs/net/admission.h: shell may not include net,"
                " which is above it",
                "minibbs/shell/throttle.cpp includes minibbs/attic/old.h: attic is not a room",
                "minibbs/net/admission.h opens namespace minibbs::shell; room net's is minibbs::net",
            ])


if __name__ == "__main__":
    unittest.main()
