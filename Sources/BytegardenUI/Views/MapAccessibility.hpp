#pragma once
// The map canvas as assistive technologies see it: a pane with one button per drawn cell, made
// when first asked for and made again after the canvas's cells were replaced.

class QAccessibleEvent;

namespace bytegarden {

class MapCanvas;

// Lets Qt's accessibility build the map canvas's elements. Once is enough; again does nothing.
void installMapAccessibility();

// Tells assistive technologies the cell of the primary selection, with its name and size, as a list
// tells its current row: a focus event while the map has the focus, and a selection event. Nothing
// where the cell is not drawn.
void postMapSelection(MapCanvas* canvas);
// Tells only the focus on that cell, while the map has the focus: the focus came back to the map.
void postMapFocus(MapCanvas* canvas);
// Also hands the events above to `watcher` (none: stop); the offscreen platform has no bridge to
// pass them on to, so Qt drops them there.
void watchMapEvents(void (*watcher)(QAccessibleEvent*));

} // namespace bytegarden
