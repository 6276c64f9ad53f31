"""The widget models a notebook of nine cards leaves for a page to read."""

import pytest


# The census is taken in the kernel the output checks run the nine-card notebook in (see conftest.py).
@pytest.mark.xdist_group("nine-card-notebook")
def test_the_nine_card_notebook_holds_few_models_and_none_it_refers_to_is_missing(nine_card_notebook):
    _notebook, _sent, result = nine_card_notebook
    by_model = result["by_model"]
    # 1,360 models (557 layouts) and 320 kB without defaults before widgets shared their looks; 527
    # models and 160 kB before boxes holding one widget and choosers never shown were left out.
    # What the cards show (their messages, tables and ~190 kB of figures) comes on top: the output
    # areas keep it in their state, as Voila's executor kept it there before for the areas it captured.
    widgets_own = result["bytes_without_defaults"] - result["bytes_shown"]
    assert result["models"] <= 490 and widgets_own <= 150_000, result
    assert result["bytes_shown"] <= 260_000, result
    assert by_model["LayoutModel"] <= 90
    assert all(count <= 3 for name, count in by_model.items() if name.endswith("StyleModel")), by_model
    # A shared layout, style or spacer that was closed would leave its widgets drawn as "model not found".
    assert result["dangling"] == []
