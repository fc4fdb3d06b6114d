#pragma once
// Frame images for both programs' recorders.
//
// An RGB frame is turned into a PNG file by the external converter
// /usr/bin/pnmtopng. The converter is started directly (no shell), so no
// character of the image path is ever interpreted; the raw PPM (P6) image goes
// down a pipe to its standard input, so there is no temporary file to plant a
// link at; its standard output is the image file, opened here without following
// a symbolic link in the last path component.

namespace octree_engine
{

// Writes `rows` (height rows of width*3 bytes, R G B, tightly packed, bottom
// row first as glReadPixels returns them) to `path` as a PNG image. The PPM
// goes to the converter top row first. Blocks until the converter has exited.
// `converter` is the program to run; tests point it elsewhere.
// Returns true only when the converter exited with success after reading the
// whole image and the file begins with the PNG signature. Otherwise false, with
// one line on standard error saying why (the file cannot be created, the
// converter cannot be started, stops reading, fails, is killed, or writes no
// PNG), and no file is left at `path`: neither a partial image nor the one an
// earlier run left under the same name.
bool WritePng(const char* path, int width, int height, const unsigned char* rows,
              const char* converter = "/usr/bin/pnmtopng");

} // namespace octree_engine
