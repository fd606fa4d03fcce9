#!/usr/bin/env node
// A ZMODEM peer of a second implementation (zmodem.js) on standard input
// and output, for the interop tests.  The line is whatever stdin/stdout
// are: a pseudo-terminal that the test has already made raw, or pipes.
//
//   node zmodem_peer.js MODULE_DIR send FILE...   offer the files in turn
//                                                 (FILE@@NAME: offered as NAME)
//   node zmodem_peer.js MODULE_DIR receive DIR    take every offer into DIR
//
// MODULE_DIR is the folder the zmodem.js package is installed in.  Files
// keep their modification times both ways.  Progress and errors go to
// stderr.  Exit status: 0 done, 1 the session failed, 2 no session within
// the time limit, 3 the line closed first, 64 bad arguments.
'use strict';

const fs = require('fs');
const path = require('path');

const [moduleDir, mode, ...rest] = process.argv.slice(2);
if (!moduleDir || (mode !== 'send' && mode !== 'receive') || rest.length === 0) {
    process.stderr.write('usage: zmodem_peer.js MODULE_DIR send FILE... | receive DIR\n');
    process.exit(64);
}
const Zmodem = require(path.resolve(moduleDir, 'node_modules', 'zmodem.js'));

const LIMIT_MS = 25000;
let finished = false;

function log(text) { process.stderr.write(`zmodem_peer: ${text}\n`); }

function finish(code, text) {
    if (finished)
        return;
    finished = true;
    if (text)
        log(text);
    process.exit(code);
}

// Writes all of it, also when the terminal is non-blocking and full.
function writeAll(octets) {
    const buf = Buffer.from(octets);
    let done = 0;
    while (done < buf.length) {
        try {
            done += fs.writeSync(1, buf, done, buf.length - done);
        } catch (e) {
            if (e.code !== 'EAGAIN')
                throw e;
        }
    }
}

function seconds(mtime) {
    if (mtime instanceof Date)
        return mtime.getTime() / 1000;
    return typeof mtime === 'number' ? mtime : undefined;
}

async function sendFiles(session, args) {
    const files = args.map((a) => a.split('@@')[0]);
    const names = args.map((a, i) => (a.includes('@@') ? a.split('@@')[1] : path.basename(files[i])));
    let bytesLeft = files.reduce((sum, f) => sum + fs.statSync(f).size, 0);
    for (let i = 0; i < files.length; i++) {
        const st = fs.statSync(files[i]);
        const xfer = await session.send_offer({
            name: names[i],
            size: st.size,
            mtime: new Date(Math.round(st.mtimeMs)),
            files_remaining: files.length - i,
            bytes_remaining: bytesLeft,
        });
        bytesLeft -= st.size;
        if (!xfer) {
            log(`${files[i]}: skipped by the receiver`);
            continue;
        }
        const data = fs.readFileSync(files[i]);
        let at = 0;
        for (; data.length - at > 8192; at += 8192)
            xfer.send(Array.from(data.subarray(at, at + 8192)));
        await xfer.end(Array.from(data.subarray(at)));
        log(`${files[i]}: sent ${data.length} bytes`);
    }
    await session.close();
    finish(0, 'session closed');
}

function receiveFiles(session, dir) {
    session.on('offer', (offer) => {
        const details = offer.get_details();
        const name = path.basename(String(details.name));
        const chunks = [];
        offer.on('input', (octets) => chunks.push(Buffer.from(octets)));
        offer.accept().then(() => {
            const file = path.join(dir, name);
            fs.writeFileSync(file, Buffer.concat(chunks));
            const t = seconds(details.mtime);
            if (t !== undefined)
                fs.utimesSync(file, t, t);
            log(`${name}: received ${fs.statSync(file).size} bytes`);
        }, (e) => finish(1, `${name}: ${e}`));
    });
    session.on('session_end', () => finish(0, 'session ended'));
    session.start();
}

const sentry = new Zmodem.Sentry({
    to_terminal() {},
    sender: writeAll,
    on_retract() {},
    on_detect(detection) {
        const session = detection.confirm();
        if (mode === 'send' && session.type === 'send')
            sendFiles(session, rest).catch((e) => finish(1, `send: ${e}`));
        else if (mode === 'receive' && session.type === 'receive')
            receiveFiles(session, rest[0]);
        else
            finish(1, `the peer wants a ${session.type} session`);
    },
});

process.stdin.on('data', (buf) => {
    try {
        sentry.consume(Array.from(buf));
    } catch (e) {
        finish(1, `line: ${e}`);
    }
});
process.stdin.on('end', () => finish(3, 'the line closed'));
process.stdin.on('error', () => finish(3, 'the line failed'));
setTimeout(() => finish(2, 'no end of the session in time'), LIMIT_MS).unref();
log(`ready to ${mode}`);
