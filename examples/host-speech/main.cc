// A host that reads a text aloud through the default audio output: first in
// the default girl voice, then in the first Chinese voice installed, and
// waits until everything has been heard.
//
//   host_speech "Good morning, class."
#include <parlance/VoiceSpeak.h>
#include <platform/text.h>

#include <cstdio>
#include <list>

int main(int argc, char** argv) {
    const char* text = argc > 1 ? argv[1] : "Good morning, class.";
    CVoiceSpeak* voice = CVoiceSpeak::GetInstance();  // starts the engine; never destroyed
    if (!voice->IsReady()) {
        std::fprintf(stderr, "no speech engine or audio output\n");
        return 1;
    }
    std::list<st_SpeakInf> voices;
    voice->GetSpeakInfList(voices);
    std::printf("%zu voices\n", voices.size());

    voice->Speak(platform::FromUtf8(text).c_str(),
                 0);  // 0: the default girl voice; returns at once
    for (const st_SpeakInf& v : voices) {
        if (v.bChinese) {
            std::printf("also in %s\n", platform::ToUtf8(v.strName).c_str());
            voice->Speak(L"\u4f60\u597d", v.strPath);  // "hello", queued after the first
            break;
        }
    }
    if (!voice->WaitUntilDone(30000)) {
        std::fprintf(stderr, "still speaking after 30 s\n");
        return 1;
    }
    std::printf("spoken\n");
    return 0;
}
