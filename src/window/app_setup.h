#pragma once

// Process-wide Qt settings that must be in place before the QApplication is
// made. main() and the tests that measure the window call the same function.
//
// Display scaling: the form places every widget at a fixed position and size.
// Without Qt's high-DPI scaling, a display at 125 % or 150 % enlarges the
// fonts but not that geometry, and texts are cut. With it, the whole window
// scales by the display's factor, fractional factors included.
void prepare_application();
