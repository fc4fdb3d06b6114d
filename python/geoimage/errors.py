"""What reading a GeoImage file can raise. Every one is a GeoImageError, and
a ValueError, so a caller may catch either."""


class GeoImageError(ValueError):
    """A file that cannot be read as a GeoImage."""


class NotGeoImageError(GeoImageError):
    """The file does not start with the GeoImage magic."""


class UnsupportedVersionError(GeoImageError):
    """A header version above the newest this reader knows."""


class TruncatedError(GeoImageError):
    """The file ends early: in its header, or before every sample arrived."""


class CorruptError(GeoImageError):
    """Damaged or impossible content: a bad gzip stream, an unknown codec,
    impossible dimensions or pyramid block, an unknown channel count."""


class TooLargeError(GeoImageError):
    """Loading the raster would take more memory than the limit allows."""
