#pragma once
// The map canvas as assistive technologies see it: a pane with one button per drawn cell, made
// when first asked for and made again after the canvas's cells were replaced.

namespace bytegarden {

// Lets Qt's accessibility build the map canvas's elements. Once is enough; again does nothing.
void installMapAccessibility();

} // namespace bytegarden
