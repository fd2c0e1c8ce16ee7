"""The longest input that finishes within the server's one-hour limit, from the
real-time factors that the conversion figures measured on the clip."""

from figures import figure


@figure("longest", order=900, derived=True)
def longest(h, quick):
    realtime = h.shared.get("realtime", {})
    for key in ("mp4", "webm", "webm-original"):
        if key not in realtime:
            continue
        seconds, clip_seconds, how = realtime[key]
        speed = clip_seconds / seconds
        yield h.row(
            f"Longest {h.clip_size} input within the 3600 s limit, {how} "
            f"(3600 s x {speed:.2f}, the real-time factor measured on the clip)",
            f"{3600 * speed / 60:.0f} min ({3600 * speed / 3600:.1f} h)")
