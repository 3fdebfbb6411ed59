# Every target sets itself up: a fresh machine needs only python3 and a C++ compiler.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
# -P keeps the source tree off sys.path, so the tests import the installed package.
PYTEST := $(PY) -P -m pytest

.PHONY: demo test install venv clean

venv: $(PY)
$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

install: $(PY)
	$(PY) -m pip install -q ".[test]"

# The main job: the demo on the bundled data set.
demo: $(PY)
	$(PY) -m pip install -q .
	$(PY) -P -m tarnvale demo

# Every test of the project.
test: install
	$(PYTEST)

clean:
	rm -rf build dist $(VENV) tarnvale/*.so
