"""The figures of the benchmark: every module here is loaded, and each function
that it marks with @figure measures one topic and returns (or yields) its rows
of the table. See bench/README.md, "Adding a figure"."""

import collections
import importlib
import pkgutil

Figure = collections.namedtuple("Figure", "name order function study derived")

_registry = {}


def figure(name, order, study=False, derived=False):
    """Registers `function(h, quick)` as the figure `name` (the name that --only
    takes). `order` places its rows in the table (and the run): lower first.
    A `study` runs only with --studies or when --only names it. A `derived`
    figure measures nothing: it runs after the others, whichever ran, and
    words what they left in `h.shared`; --only does not name it."""
    def register(function):
        if name in _registry:
            raise ValueError(f"two figures named {name}")
        clash = [f.name for f in _registry.values() if f.order == order]
        if clash:
            raise ValueError(f"figures {name} and {clash[0]} share the order {order}")
        _registry[name] = Figure(name, order, function, study, derived)
        return function
    return register


def load():
    """Every figure of every module in this package, in their order."""
    for module in pkgutil.iter_modules(__path__):
        importlib.import_module(f"{__name__}.{module.name}")
    return sorted(_registry.values(), key=lambda f: f.order)
