// The installed recognisers: every pocketsphinx acoustic model under the model
// folder that has a language model and a dictionary beside it.
//
// The model folder is TABULO_SPEECH_MODELS when set, else pocketsphinx's own
// (/usr/share/pocketsphinx/model on Debian). It holds one folder per language
// ("en-us/"), each with acoustic model folders (a folder holding "mdef" and
// "feat.params"), language models ("*.lm.bin", "*.lm", "*.dmp"; phone
// models are left out) and dictionaries ("*.dict", "*.dic"); the folder
// itself may be such a language folder too. Each acoustic model becomes one
// recogniser with the first language model and dictionary in name order.
#pragma once

#include <string>
#include <vector>

#include "parlance/SpeechRecognition.h"

namespace parlance {

// The model folder in use.
std::string SpeechModelFolder();

// The installed recognisers in name order. The tokens live as long as the
// process; a recogniser found again later is the same token.
std::vector<const RecognizerToken*> InstalledRecognizers();

}  // namespace parlance
