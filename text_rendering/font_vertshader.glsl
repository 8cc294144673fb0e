#version 330

// Pixel positions to clip space. x grows right from the window's left edge.
// Layout y grows downward from the top of the first text line, so it is
// turned around here: the first line's top sits one line height above the
// window's bottom edge, its baseline area just above that edge, and later
// lines go further down. The pen origin (0, 0) therefore lies on the window's
// left edge, one line above the bottom, and a line drawn there stays inside a
// scissor box at the lower-left corner. The atlas holds four rows of cells,
// each one line tall, so the line height is texturesize.y / 4.
//
// Texel coordinates arrive in atlas texels and are divided by the atlas size;
// each glyph quad covers exactly as many pixels as its bitmap has texels.

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texel;

uniform ivec2 viewsize;
uniform ivec2 texturesize;

out vec2 coord;

void main()
{
    float line_height = float(texturesize.y) / 4.0;
    vec2 window = vec2(position.x, line_height - position.y);
    gl_Position = vec4(window / vec2(viewsize) * 2.0 - 1.0, 0.0, 1.0);
    coord = texel / vec2(texturesize);
}
