"""Running scikit-learn's estimator checks, those expected to fail among them."""


def run_estimator_check(estimator, check, request):
    if request.node.get_closest_marker("xfail") is None:
        check(estimator)
        return
    # A check expected to fail: its report gives the reason, not the traceback, yet pytest formats the
    # traceback, parsing the sources of scikit-learn's checks anew for each one (a third of the processor
    # time of the checks). The failure is raised as it came, without its frames.
    try:
        check(estimator)
    except Exception as failure:
        raise failure.with_traceback(None) from None
