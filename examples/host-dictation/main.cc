// A host that lists the installed recognisers in its "combo box", then
// dictates from the default microphone and prints each phrase it hears,
// until it has heard one or 30 s pass in silence.
#include <parlance/SpeechRecognition.h>
#include <platform/message_window.h>
#include <platform/text.h>

#include <chrono>
#include <cstdio>

namespace {

// The host's combo box: InitTokenList sends it one "add string" per recogniser.
intptr_t ComboBox(void* /*context*/, const platform::WindowMessage& message) {
    if (message.message == parlance::kCB_ADDSTRING) {
        auto* description = reinterpret_cast<const wchar_t*>(message.lparam);
        std::printf("recogniser: %s\n", platform::ToUtf8(description).c_str());
    }
    return 0;
}

}  // namespace

int main() {
    platform::MessageWindow combo;
    combo.SetSendHandler(ComboBox, nullptr);
    platform::MessageWindow window;  // phrases are announced here as 0x466

    CSpeechRecognition reco;
    reco.InitTokenList(&combo, 1);
    reco.Init(&window, 0);  // 0: a recogniser of its own; 1: the shared one
    if (!reco.IsDictationOn()) {
        std::fprintf(stderr, "no dictation: %s\n", platform::ToUtf8(reco.GetErrorString()).c_str());
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);

    while (auto message = window.Wait(std::chrono::seconds(30))) {
        if (message->message != parlance::kWM_RECOEVENT) {
            continue;
        }
        wchar_t* text = nullptr;
        reco.GetText(&text, 0, parlance::kSP_GETWHOLEPHRASE);
        if (text != nullptr) {
            std::printf("heard: %s\n", platform::ToUtf8(text).c_str());
            delete[] text;  // the library's new[]
            return 0;
        }
    }
    std::fprintf(stderr, "nothing heard\n");
    return 1;
}
