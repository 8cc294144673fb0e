#version 330

// The atlas coverage (red channel) becomes the alpha of a near-white text
// colour, blended over the frame.

in vec2 coord;

uniform sampler2D atlas;

out vec4 colour;

void main()
{
    float coverage = texture(atlas, coord).r;
    colour = vec4(0.95, 0.95, 0.95, coverage);
}
