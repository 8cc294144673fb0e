#version 330

// Pixel positions to clip space, one pixel per unit. x grows right from the
// window's left edge. Layout y grows downward from the top of the first text
// line, so it is turned around here: y = 0 lies one and a half cell heights
// above the window's bottom edge. A line's baseline is one cell height below
// its top, and the half cell under it holds the descenders, so the first line
// (the pen origin (0, 0) at the left edge) lies wholly inside a scissor box at
// the lower-left corner, upright, with later lines going down the window.
// The atlas holds ATLAS_ROWS rows of cells, so the cell height is
// texturesize.y / ATLAS_ROWS; it must equal FONT_ATLAS_ROWS in font.h.
//
// Texel coordinates arrive in atlas texels and are divided by the atlas size;
// each glyph quad covers exactly as many pixels as its bitmap has texels.

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texel;

uniform ivec2 viewsize;
uniform ivec2 texturesize;

out vec2 coord;

const int ATLAS_ROWS = 4; // FONT_ATLAS_ROWS in font.h

void main()
{
    float origin = 1.5 * float(texturesize.y / ATLAS_ROWS);
    vec2 window = vec2(position.x, floor(origin) - position.y);
    gl_Position = vec4(window / vec2(viewsize) * 2.0 - 1.0, 0.0, 1.0);
    coord = texel / vec2(texturesize);
}
