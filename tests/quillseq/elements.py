"""Small list elements that several test files share."""


class Returns:
    """Its __int__ returns a fixed object."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"Returns({self.value!r})"


class Raises:
    """Its __int__ raises the exception it was given."""

    def __init__(self, exc):
        self.exc = exc

    def __int__(self):
        raise self.exc


class Sub(int):
    """A plain int subclass."""


class Shrinks:
    """Its __int__ cuts the list it sits in down to one element, then gives 1."""

    def __init__(self, lst):
        self.lst = lst

    def __int__(self):
        del self.lst[1:]
        return 1
