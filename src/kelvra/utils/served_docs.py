"""The help text and signature of a call that forwards to a service's call.

A forwarding call (``Experiment.model_diagnose``) documents what it adds
itself; what it forwards (the keys, options, ranges and rules) is written
once, on the service's call, and read from there: ``help(exp.model_diagnose)``
shows both, and the signature names the service's options.
"""

import inspect

_PLAIN = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)


def _served_name(call):
    return getattr(call, "__qualname__", getattr(call, "__name__", "the service"))


def served_signature(own, services):
    """``own``'s signature with the options of ``services`` it forwards as keywords.

    The own parameters come first; each option of a service that ``own``
    does not name follows as a keyword with the service's default (the first
    service's where two name it).  ``**options`` stays where a service takes
    options it does not name, or where ``own`` forwards to none.
    """
    signature = inspect.signature(own)
    own_parameters = [p for p in signature.parameters.values() if p.kind is not inspect.Parameter.VAR_KEYWORD]
    forwarded = next((p for p in signature.parameters.values() if p.kind is inspect.Parameter.VAR_KEYWORD), None)
    if forwarded is None:
        return signature
    named = {p.name for p in own_parameters}
    options, open_ended = [], False
    for service in services:
        for parameter in inspect.signature(service).parameters.values():
            if parameter.kind is inspect.Parameter.VAR_KEYWORD:
                open_ended = True
            elif parameter.kind in _PLAIN and parameter.name != "self" and parameter.name not in named:
                named.add(parameter.name)
                options.append(parameter.replace(kind=inspect.Parameter.KEYWORD_ONLY))
    tail = [forwarded] if open_ended or not options else []
    return signature.replace(parameters=own_parameters + options + tail)


def served_doc(own, services):
    """``own``'s docstring, then the whole docstring of each service call it forwards to."""
    parts = [inspect.cleandoc(own.__doc__ or "")]
    for service in services:
        text = inspect.getdoc(service)
        if text:
            parts.append(f"Forwarded to ``{_served_name(service)}``:\n\n{text}")
    return "\n\n".join(part for part in parts if part)


def serves(*services):
    """Decorator: the call shows the help text of ``services`` after its own, and names their options.

    Put it above ``safe_execute``: the call's own check of keywords keeps to
    the parameters the function itself declares, so the services still
    refuse an option in their own words.
    """
    def decorate(call):
        call.__doc__ = served_doc(call, services)
        call.__signature__ = served_signature(call, services)
        return call

    return decorate


__all__ = ["served_doc", "served_signature", "serves"]
