#pragma once

// The fixture of the tests of whole exchanges with the mock service: a fresh
// server for each test function, both endpoints pointed at it, the log
// captured, and after each function no log line that shows the key. Its
// slots run for the test class derived from it.

#include "mock_endpoints.h"

#include <QObject>
#include <QString>
#include <QtTest>

#include <memory>
#include <utility>

class ExchangeTest : public QObject {
    Q_OBJECT

public:
    explicit ExchangeTest(QString secret) : secret(std::move(secret)) {}

protected:
    MockEndpoints mock;
    std::unique_ptr<MockLlmServer>& server = mock.server;
    QStringList& log = mock.log;

private Q_SLOTS:
    void initTestCase() { MockEndpoints::ignoreMachineProxies(); }
    void init() { QVERIFY(mock.start()); }
    void cleanup() {
        const QStringList leaked = mock.stop(secret);
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(QLatin1Char('\n'))));
    }

private:
    QString secret;
};
