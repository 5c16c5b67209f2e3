#pragma once

#include "core/log.h"
#include "fakes/log_capture.h"
#include "mock_service.h"

#include <QtGlobal>

#include <memory>

// Both services' endpoints pointed at a fresh mock server on 127.0.0.1, with
// the log captured, for tests of whole exchanges.
class MockEndpoints {
public:
    // Exchanges must not depend on whatever proxy the machine has.
    static void ignoreMachineProxies() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }

    // False when the server could not listen.
    bool start() {
        server = startMockService();
        if (!server)
            return false;
        log.clear();
        capture.emplace(log);
        return true;
    }

    // Undoes start(); returns the log lines that show `secret`, which no
    // line ever may.
    QStringList stop(const QString& secret) {
        capture.reset();
        server.reset();
        qunsetenv("NUVREL_OPENAI_BASE_URL");
        qunsetenv("NUVREL_ANTHROPIC_BASE_URL");
        QStringList leaked;
        for (const QString& line : std::as_const(log)) {
            if (line.contains(secret))
                leaked.append(line);
        }
        return leaked;
    }

    std::unique_ptr<MockLlmServer> server;
    QStringList log;
    std::optional<LogCapture> capture;
};
