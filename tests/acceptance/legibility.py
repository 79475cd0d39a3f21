"""The legibility check over what a running device shows: the bench's `legibility front|back`
walks the graphics library's objects of one display (as the C++ golden frames' tests do) and
names every text that does not fit its box, leaves the display or its parent's clip area, overlaps
another text, shows part of a list row, or draws a glyph its font lacks.

Every golden frame of a screen is checked with it (kivo_screens.assert_screen,
test_gui.assert_panels_show); a scene that scrolls, marquees or clips a text on purpose names that
text. The result of each check is recorded as <build>/legibility/tests/acceptance/golden/
<scene>_<display>.txt ("legible" or the findings, then the texts excused on purpose), which the
screens page shows beside the frame."""
import os

from device import BUILD

RECORDS = os.path.join(BUILD, "legibility", "tests", "acceptance", "golden")


def findings(d, which, on_purpose=()):
    """The check's findings on display `which` ("front" or "back"), one line each."""
    for text in on_purpose:
        assert "|" not in text and "  " not in text and text.strip() == text, f"a text the bench cannot pass: {text!r}"
    # A line break of a text goes to the bench (and comes back in a finding) as "\n".
    texts = [text.replace("\n", "\\n") for text in on_purpose]
    lines = d.bench(f"legibility {which}" + (" " + "|".join(texts) if texts else ""))
    assert lines and lines[-1] == f"{len(lines) - 1} findings", lines
    return lines[:-1]


def assert_legible(d, name, which, on_purpose=()):
    """Display `which` shows the scene of golden/<name>_<which>.png legibly; the record is kept."""
    found = findings(d, which, on_purpose)
    os.makedirs(RECORDS, exist_ok=True)
    with open(os.path.join(RECORDS, f"{name}_{which}.txt"), "w") as f:
        f.write("\n".join(found) if found else "legible")
        f.write("\n")
        if on_purpose:
            f.write("on purpose: " + ", ".join('"' + t.replace("\n", "\\n") + '"' for t in on_purpose) + "\n")
    assert not found, f"{name}_{which} is not legible:\n" + "\n".join(found)
