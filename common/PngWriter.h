#pragma once
// Frame images for both programs' recorders.
//
// An RGB frame is turned into a PNG file by the external converter
// /usr/bin/pnmtopng. The converter is started directly (no shell), so no
// character of the image path is ever interpreted; the raw PPM (P6) image goes
// down a pipe to its standard input, so there is no temporary file to plant a
// link at; its standard output is the image file, opened here without following
// a symbolic link in the last path component.

// Writes `rows` (height rows of width*3 bytes, R G B, tightly packed, bottom
// row first as glReadPixels returns them) to `path` as a PNG image. The PPM
// goes to the converter top row first. Blocks until the converter has exited.
// `converter` is the program to run; tests point it elsewhere.
// Returns false when the image file cannot be created, the converter cannot be
// started, or it exits with a failure; the reason is on standard error. A
// partial image is left as the converter wrote it.
bool WritePng(const char* path, int width, int height, const unsigned char* rows,
              const char* converter = "/usr/bin/pnmtopng");
