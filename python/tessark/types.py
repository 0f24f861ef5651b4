"""Python values of the tessark result."""

from __future__ import annotations


class SimplePolygon:
    """One output polygon.

    ``exterior`` is a tuple of coordinate tuples ((x, y) or (x, y, z)),
    closing vertex included, counter-clockwise; ``holes`` is a list of such
    tuples, clockwise. ``exterior_line_ids`` holds the source line id of each
    exterior edge (one fewer than the vertices), ``hole_line_ids`` one such
    tuple per hole. ``provenance`` is None, or a dict with
    ``boundary_line_ids`` (tuple of ints) and ``input_profile_id`` (str or
    None).
    """

    __slots__ = ("exterior", "holes", "exterior_line_ids", "hole_line_ids", "provenance")

    # The extension makes its polygons without running __init__: it sets the
    # five slots itself. Keep __init__ a plain store of its arguments, or
    # change the extension's result conversion with it.
    def __init__(self, exterior, holes, exterior_line_ids, hole_line_ids, provenance):
        self.exterior = exterior
        self.holes = holes
        self.exterior_line_ids = exterior_line_ids
        self.hole_line_ids = hole_line_ids
        self.provenance = provenance

    @property
    def line_ids(self) -> frozenset:
        """Every source line id on the polygon's boundary, holes included."""
        ids = set(self.exterior_line_ids)
        for hole in self.hole_line_ids:
            ids.update(hole)
        return frozenset(ids)

    @property
    def boundary_line_ids(self) -> tuple:
        """The provenance's boundary line ids; empty without provenance."""
        return tuple(self.provenance["boundary_line_ids"]) if self.provenance else ()

    @property
    def input_profile_id(self):
        return self.provenance["input_profile_id"] if self.provenance else None

    @property
    def has_z(self) -> bool:
        return bool(self.exterior) and len(self.exterior[0]) == 3

    @property
    def bounds(self) -> tuple:
        """(min x, min y, max x, max y) of the exterior."""
        if not self.exterior:
            return ()
        xs = [c[0] for c in self.exterior]
        ys = [c[1] for c in self.exterior]
        return (min(xs), min(ys), max(xs), max(ys))

    @property
    def __geo_interface__(self) -> dict:
        return {"type": "Polygon", "coordinates": (self.exterior, *self.holes)}

    def __repr__(self) -> str:
        edges = max(len(self.exterior) - 1, 0)
        holes = len(self.holes)
        ids = sorted(self.line_ids)
        shown = ", ".join(map(str, ids[:5])) + (", ..." if len(ids) > 5 else "")
        text = (
            f"<SimplePolygon {edges} edges, {holes} hole{'' if holes == 1 else 's'}, "
            f"bounds={self.bounds}, line_ids={{{shown}}}"
        )
        if self.provenance is not None:
            text += f", input_profile_id={self.input_profile_id!r}"
        return text + ">"
