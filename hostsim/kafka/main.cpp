// zem-kafka-sim: a Kafka cluster on loopback for a plain Linux machine (librdkafka's mock
// cluster, plaintext). Creates the topics of --topics (default "ids-data,ids-data-pcap"),
// writes its bootstrap address to --bootstrap-file (and to standard output), then takes control
// commands (see "help") from standard input, one per line, answering each on standard output.
// Stops at the end of standard input or on SIGTERM/SIGINT; with --no-stdin it ignores standard
// input and runs until a signal.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "hostsim/kafka/kafka_sim.h"

int main(int argc, char** argv) {
    std::string bootstrapFile;
    std::string topics = "ids-data,ids-data-pcap";
    int brokers = 1;
    int partitions = 1;
    bool readStdin = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bootstrap-file" && i + 1 < argc) {
            bootstrapFile = argv[++i];
        } else if (arg == "--topics" && i + 1 < argc) {
            topics = argv[++i];
        } else if (arg == "--brokers" && i + 1 < argc) {
            brokers = std::atoi(argv[++i]);
        } else if (arg == "--partitions" && i + 1 < argc) {
            partitions = std::atoi(argv[++i]);
        } else if (arg == "--no-stdin") {
            readStdin = false;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--bootstrap-file PATH] [--topics A,B] [--brokers N] [--partitions N] "
                         "[--no-stdin]\n%s",
                         argv[0], zem::hostsim::kafka::KafkaSim::Help().c_str());
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // librdkafka's threads inherit the mask
    signal(SIGPIPE, SIG_IGN);

    zem::hostsim::kafka::KafkaSim sim(brokers);
    for (const std::string& topic : zem::hostsim::kafka::SplitList(topics)) {
        std::string error;
        if (!sim.CreateTopic(topic, partitions, &error)) {
            std::fprintf(stderr, "cannot create topic %s: %s\n", topic.c_str(), error.c_str());
            return 1;
        }
    }
    const std::string address = sim.Bootstraps();
    if (!bootstrapFile.empty()) {
        // Written whole under a temporary name, so a reader never sees half an address.
        const std::string tmp = bootstrapFile + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << address << "\n";
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
                return 1;
            }
        }
        if (std::rename(tmp.c_str(), bootstrapFile.c_str()) != 0) {
            std::fprintf(stderr, "cannot write %s\n", bootstrapFile.c_str());
            return 1;
        }
    }
    std::cout << address << std::endl;

    if (readStdin) {
        std::thread signals([] {
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGINT);
            sigaddset(&s, SIGTERM);
            int sig = 0;
            sigwait(&s, &sig);
            std::_Exit(0);
        });
        signals.detach();
        std::string line;
        while (std::getline(std::cin, line)) std::cout << sim.Run(line) << std::flush;
        return 0;
    }
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
