// The desktop's sound-input settings program, started for MicrophoneSetup.
#pragma once

#include <string>

namespace parlance {

// Starts the first sound-input settings program found on PATH (pavucontrol
// on its input tab, pavucontrol-qt, GNOME's or KDE's sound settings) without
// a shell and without waiting for it. False when none is installed or it
// cannot be started.
bool StartSoundInputSettings();

}  // namespace parlance
