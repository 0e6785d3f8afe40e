"use strict";
// A recording HTTP server for the settings page tests, run as its own
// process: jsdom's synchronous XMLHttpRequest blocks the test's own event
// loop, so a server inside the test process could never answer it.
// Control routes under /__control/ script the answers (by method, or by
// method and URL) and read the recorded requests; every other request is
// recorded and answered.
const http = require("http");

let script = {
    GET: { status: 200, body: "{}" },
    POST: { status: 200, body: "{}" }
};
let requests = [];

const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
        const body = Buffer.concat(chunks).toString("utf8");
        if (request.url === "/__control/script") {
            script = JSON.parse(body);
            response.end("{}");
            return;
        }
        if (request.url === "/__control/requests") {
            response.setHeader("Content-Type", "application/json");
            response.end(JSON.stringify(requests));
            return;
        }
        requests.push({
            method: request.method,
            url: request.url,
            headers: request.headers,
            body: body
        });
        // An answer scripted for "<method> <url>" comes before the method's.
        const answer = script[request.method + " " + request.url] || script[request.method] ||
            { status: 405, body: "" };
        response.statusCode = answer.status;
        response.setHeader("Content-Type", "application/json");
        response.end(answer.body);
    });
});

server.listen(0, "127.0.0.1", () => {
    process.stdout.write("listening " + server.address().port + "\n");
});
process.on("SIGTERM", () => server.close(() => process.exit(0)));
