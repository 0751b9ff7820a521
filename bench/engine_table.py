"""The web engine settings the program makes for its own processes, read from the one table in its
source (src/platform/engine_settings.cpp), so that a benchmark's peer is given the same ones and the
two cannot drift apart."""
import os
import re
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "platform",
                      "engine_settings.cpp")
ENTRY = re.compile(r'EngineSetting\{"(\w+)",\s*"([^"]*)",\s*"([^"]*)"\}')


def engine_settings(source=SOURCE):
    """(name, value, engine default) of every setting, in the table's order."""
    with open(source) as f:
        found = ENTRY.findall(f.read())
    if not found:
        sys.exit("no engine settings found in %s: its table's form changed" % source)
    return found


def engine_environment(source=SOURCE):
    """The settings as the environment a peer starts with: NAME -> value."""
    return {name: value for name, value, _ in engine_settings(source)}
