"""Reads and writes GeoImage raster files with NumPy.

    import geoimage
    terrain = geoimage.read("terrain.geo")
    terrain.heights          # (rows, columns) float32
    terrain.positions        # (rows, columns, 3); also normals, attributes
    geoimage.write("copy.geo", terrain, codec="flat")
"""

from .codec import CODEC_FLAT, CODEC_PYRAMID
from .errors import (CorruptError, GeoImageError, NotGeoImageError, TooLargeError, TruncatedError,
                     UnsupportedVersionError)
from .image import GeoImage, read, write

__all__ = [
    "CODEC_FLAT", "CODEC_PYRAMID", "GeoImage", "read", "write", "GeoImageError", "NotGeoImageError",
    "UnsupportedVersionError", "TruncatedError", "CorruptError", "TooLargeError",
]
