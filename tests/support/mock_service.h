#pragma once

// The mock service as the in-process tests use it: started with both
// services' endpoints pointed at it, its requests read, and a step taken
// while a request waits for its answer.

#include "mock_llm_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QtGlobal>

#include <functional>
#include <memory>

// A fresh server on 127.0.0.1 that both services' endpoints point at, or
// none when it could not listen.
inline std::unique_ptr<MockLlmServer> startMockService() {
    auto server = std::make_unique<MockLlmServer>();
    if (!server->listen())
        return nullptr;
    qputenv("NUVREL_OPENAI_BASE_URL", server->baseUrl().toUtf8());
    qputenv("NUVREL_ANTHROPIC_BASE_URL", server->baseUrl().toUtf8());
    return server;
}

// The text of the single user message of a recorded request; empty for a
// request of any other shape.
inline QString userMessage(const MockLlmServer::Request& request) {
    const QJsonArray messages =
        QJsonDocument::fromJson(request.body).object().value("messages").toArray();
    return messages.size() == 1 ? messages[0].toObject().value("content").toString() : QString();
}

// Runs `action` once, when the next request has arrived and before it is
// answered: what the user does meanwhile, at a known point of the exchange.
inline void whileTheRequestWaits(MockLlmServer& server, QObject* context,
                                 std::function<void()> action) {
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(&server, &MockLlmServer::requestReceived, context, [once, action] {
        QObject::disconnect(*once);
        action();
    });
}
