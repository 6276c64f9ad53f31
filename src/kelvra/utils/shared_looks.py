"""Layouts and styles shared by the widgets of the dashboards.

Every ipywidgets widget holds a ``Layout`` and most hold a style, each a
widget model of its own that the kernel publishes and a page reads.  A
notebook of nine cards held 1,360 models, 557 of them layouts, most of them
alike; Voila reads the state of every model before it can draw the last
cards, and a busy page gave up on its look-ups while it still read.  Widgets
that look alike therefore share one layout and one style model:

- ``shared_layout(**traits)`` / ``shared_style(style_class, **traits)``: the
  one live model of those settings;
- ``change_look(widget, **changes)``: a widget's layout (or style) changed,
  the shared model swapped for the one of the new settings;
- ``inert_widget(key, make)``: one widget for every place that shows an
  empty spacer, a rule or a hidden stylesheet;
- ``sharing_looks()``: while open, a widget made without a layout (or style),
  or with a style given as a dict, takes the shared one of those settings.
  The dashboards open it while they build a page and run its callbacks; a
  user's own widgets, made outside it, keep layouts of their own.

A shared model is never changed: setting one of its traits raises
``AttributeError`` (a change would show on every widget holding it).  A widget
whose layout or style changes later is given a model of its own when made.
"""

from contextlib import contextmanager

import ipywidgets as widgets


class _Frozen:
    """A layout or style model whose synced traits are fixed once it is made."""

    _frozen = False

    def __setattr__(self, name, value):
        if self._frozen and name in self.keys and not name.startswith("_"):
            raise AttributeError(f"This {self._plain.__name__} is shared by several widgets and "
                                 f"cannot change ({name}); give the widget one of its own.")
        super().__setattr__(name, value)


_frozen_classes = {}


def _frozen_class(klass):
    if klass not in _frozen_classes:
        _frozen_classes[klass] = type(f"Shared{klass.__name__}", (_Frozen, klass), {"_plain": klass})
    return _frozen_classes[klass]


# (model class, its settings) -> the live shared model.
_shared = {}


def _shared_model(klass, traits):
    key = (klass, tuple(sorted(traits.items())))
    model = _shared.get(key)
    # A closed model (``Widget.close_all()``) is no longer on any page: make it anew.
    if model is None or model.comm is None:
        model = _frozen_class(klass)(**traits)
        model._frozen = True
        _shared[key] = model
    return model


def shared_layout(**traits):
    """The shared ``Layout`` of these settings (values as ``Layout`` takes them); never change it."""
    return _shared_model(widgets.Layout, traits)


def shared_style(style_class, **traits):
    """The shared style model of ``style_class`` (``DescriptionStyle``, ``ButtonStyle``...) with these settings."""
    return _shared_model(style_class, traits)


# (kind, settings) -> a live widget that never changes, shown wherever it is asked for.
_inert = {}


def inert_widget(key, make):
    """The one live widget of ``key``, made by ``make()`` the first time (and again once closed).

    For widgets that hold nothing and never change (spacers, rules, hidden
    stylesheets): a box may show the same widget beside any other, each place
    its own view of the one model.
    """
    widget = _inert.get(key)
    if widget is None or widget.comm is None:
        widget = _inert[key] = make()
    return widget


def changed_look(model, **changes):
    """A layout or style with ``changes`` set: ``model`` itself, changed in place, when it is its
    widget's own; else the shared model of its settings with the changes."""
    if not is_shared(model):
        with model.hold_sync():
            for name, value in changes.items():
                setattr(model, name, value)
        return model
    traits = {name: value for name, value in model.get_state(drop_defaults=True).items()
              if not name.startswith("_")}
    traits.update(changes)
    return _shared_model(model._plain, traits)


def change_look(widget, look="layout", **changes):
    """Set ``changes`` on ``widget``'s layout (``look="style"``: its style); one message either way."""
    model = changed_look(getattr(widget, look), **changes)
    if model is not getattr(widget, look):
        setattr(widget, look, model)


def is_shared(model):
    """Whether ``model`` is a shared layout or style."""
    return isinstance(model, _Frozen)


def _look_traits():
    """Every layout and style trait of the widget classes ipywidgets defines, each trait object once."""
    seen = {}
    for klass in _widget_classes(widgets.DOMWidget):
        for name in ("layout", "style"):
            trait = klass.class_traits().get(name)
            if isinstance(trait, widgets.trait_types.InstanceDict) and id(trait) not in seen:
                seen[id(trait)] = trait
    return list(seen.values())


def _widget_classes(root):
    classes, stack = [], [root]
    while stack:
        klass = stack.pop()
        classes.append(klass)
        stack.extend(klass.__subclasses__())
    return classes


_depth = [0]


@contextmanager
def sharing_looks():
    """Widgets made meanwhile without a layout or style, or with a style as a dict, take shared ones."""
    if _depth[0]:
        _depth[0] += 1
        try:
            yield
        finally:
            _depth[0] -= 1
        return
    traits = _look_traits()
    for trait in traits:
        # Instance attributes over the class's methods, removed on leaving.
        trait.make_dynamic_default = (lambda trait=trait: _shared_model(trait.klass, {}))
        trait.validate = _validate_sharing(trait)
    _depth[0] = 1
    try:
        yield
    finally:
        _depth[0] = 0
        for trait in traits:
            del trait.make_dynamic_default
            del trait.validate


def _validate_sharing(trait):
    plain = type(trait).validate

    def validate(obj, value):
        if isinstance(value, dict):
            value = _shared_model(trait.klass, value)
        return plain(trait, obj, value)

    return validate


__all__ = ["shared_layout", "shared_style", "sharing_looks", "change_look", "changed_look", "inert_widget", "is_shared"]
