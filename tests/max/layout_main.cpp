// Fails unless the project's host declarations agree with the SDK's in every
// fact of layout_facts.h, printing each that differs.
#include "layout_facts.h"

#include <cstdio>

int main() {
    const Facts sdk = sdkFacts(), own = ownFacts();
    int differ = 0;
    for (std::size_t i = 0; i < sdk.size(); ++i)
        if (sdk[i].second != own[i].second) {
            std::printf("%s: SDK %s, project %s\n", sdk[i].first.c_str(), sdk[i].second.c_str(),
                        own[i].second.c_str());
            ++differ;
        }
    std::printf("%zu facts compared, %d differ\n", sdk.size(), differ);
    return differ == 0 ? 0 : 1;
}
