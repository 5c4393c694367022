// zem-korvel: the host operations agent's entry point.
#include <cstdio>

int main() {
    std::puts("zem-korvel: the agent's bring-up is not built yet");
    return 0;
}
