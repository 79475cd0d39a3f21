"""The device's task clocks (bench "tasks") for benchmarks that show where
the device's time goes while they run."""
import re


def tasks(device):
    """CPU time of every kernel task (microseconds, tasks of one name
    summed), with "(interrupts)" and the device's "(wall)" clock."""
    times = {}
    for line in device.bench("tasks"):
        m = re.match(r"task (.+) priority \d+ runtime_us (\d+)$", line)
        if m:
            times[m.group(1)] = times.get(m.group(1), 0) + int(m.group(2))
        elif line.startswith("isr_us "):
            times["(interrupts)"] = int(line.split()[1])
        elif line.startswith("total_us "):
            times["(wall)"] = int(line.split()[1])
    return times


def shares(before, after):
    """Share (per cent) of the device's one CPU per task between two
    readings of tasks(), one per cent or more, largest first."""
    wall = (after["(wall)"] - before["(wall)"]) & 0xFFFFFFFF
    out = {}
    for name, value in after.items():
        if name == "(wall)":
            continue
        spent = (value - before.get(name, 0)) & 0xFFFFFFFF
        if wall and spent * 100 >= wall:
            out[name] = 100.0 * spent / wall
    return dict(sorted(out.items(), key=lambda kv: -kv[1]))


def shares_text(s):
    return ", ".join(f"{name} {share:.0f} %" for name, share in s.items())
