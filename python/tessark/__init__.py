"""tessark: polygons from planar linework.

The functions live in the extension module ``tessark.tessark_core``::

    from tessark.tessark_core import polygonize
    result = polygonize(coords, offsets, node=True)
"""

from tessark import tessark_core
from tessark.types import SimplePolygon

__all__ = ["tessark_core", "SimplePolygon"]
