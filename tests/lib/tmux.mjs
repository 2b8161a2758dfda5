// Helpers for driving the terminal client in a real terminal: a private
// tmux server per test (keys by send-keys, pastes by paste-buffer -p,
// screens by capture-pane), and a scripted server-side peer that speaks
// the terminal link's frames.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { frame, parseFrame } from './frames.mjs';
import { waitGone } from './process.mjs';
import { until } from './wait.mjs';

let serial = 0;

// tmux by its full path: a test may give the client a PATH without it.
const TMUX = spawnSync('sh', ['-c', 'command -v tmux'], { encoding: 'utf8' }).stdout.trim() || 'tmux';

export class Tmux {
  // Starts a detached session of `width` x `height` running `command` (an
  // argument list) with the environment `env`.
  // An empty `command` runs the default shell in a session named `session`.
  static start({ env, command, width = 80, height = 24, session }) {
    const t = new Tmux(`tovik-e2e-${process.pid}-${++serial}`, env, height);
    t.tmux(['new-session', '-d', ...(session ? ['-s', session] : []), '-x', String(width), '-y', String(height), ...(command.length ? ['--', ...command] : [])]);
    t.serverPid = Number(t.tmux(['display-message', '-p', '#{pid}']).trim());
    return t;
  }

  constructor(name, env, height) {
    this.name = name;
    this.env = env;
    this.height = height;
  }

  tmux(args, input) {
    return execFileSync(TMUX, ['-L', this.name, '-f', '/dev/null', ...args], {
      env: this.env,
      encoding: 'utf8',
      input,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
  }

  // The same server, aimed at another window (`target` as tmux takes it).
  at(target) {
    return Object.assign(Object.create(Tmux.prototype), this, { target });
  }

  targetArgs() {
    return this.target ? ['-t', this.target] : [];
  }

  // The screen's rows (trailing blanks dropped), `height` of them.
  capture({ escapes = false } = {}) {
    const out = this.tmux(['capture-pane', '-p', ...this.targetArgs(), ...(escapes ? ['-e'] : [])]);
    const rows = out.split('\n');
    if (rows.length && rows[rows.length - 1] === '') rows.pop();
    while (rows.length < this.height) rows.push('');
    return rows.map((r) => r.replace(/\s+$/u, ''));
  }

  text() {
    return this.capture().join('\n');
  }

  // Waits until the screen satisfies `pred(rows)`; the screen goes into the
  // error when it never does.
  waitScreen(pred, what, timeout) {
    let rows = [];
    return until(
      () => {
        rows = this.capture();
        return pred(rows) && rows;
      },
      () => `${what}; screen:\n${rows.join('\n')}`,
      { timeout, interval: 30 },
    );
  }

  waitText(needle, timeoutMs) {
    return this.waitScreen((rows) => rows.join('\n').includes(needle), JSON.stringify(needle), timeoutMs);
  }

  keys(...keys) {
    this.tmux(['send-keys', ...this.targetArgs(), ...keys]);
  }

  type(text) {
    this.tmux(['send-keys', ...this.targetArgs(), '-l', '--', text]);
  }

  // These bytes (hex, "1b" for ESC) written to the pane's terminal in one
  // write, as a terminal sends a key sequence.
  bytes(...hex) {
    this.tmux(['send-keys', ...this.targetArgs(), '-H', ...hex]);
  }

  // What the pane's terminal holds for its program: the bytes typed and
  // not read yet (in canonical mode: complete lines only), and whether it
  // is in raw mode (no line editing, no echo).
  ttyState() {
    const tty = this.tmux(['display-message', '-p', ...this.targetArgs(), '#{pane_tty}']).trim();
    const py = 'import array,fcntl,os,sys,termios\n' +
      'fd=os.open(sys.argv[1],os.O_RDONLY|os.O_NOCTTY|os.O_NONBLOCK)\n' +
      'n=array.array("i",[0]);fcntl.ioctl(fd,termios.FIONREAD,n)\n' +
      'l=termios.tcgetattr(fd)[3];print(n[0],int(not l&(termios.ICANON|termios.ECHO)))';
    const [unread, raw] = execFileSync('/usr/bin/python3', ['-c', py, tty], { encoding: 'utf8' }).trim().split(' ').map(Number);
    return { unread, raw: raw === 1 };
  }

  // Everything the pane's program writes from now on is appended to `file`.
  pipeOutput(file) {
    this.tmux(['pipe-pane', ...this.targetArgs(), '-o', `cat >> '${file}'`]);
  }

  // A bracketed paste of exactly these bytes (tmux would otherwise turn
  // line feeds into carriage returns, as terminals do).
  paste(text) {
    this.tmux(['load-buffer', '-b', 'e2e', '-'], text);
    this.tmux(['paste-buffer', ...this.targetArgs(), '-p', '-r', '-d', '-b', 'e2e']);
  }

  cursor() {
    const [x, y, shown] = this.tmux(['display-message', '-p', ...this.targetArgs(), '#{cursor_x} #{cursor_y} #{cursor_flag}'])
      .trim()
      .split(' ');
    return { x: Number(x), y: Number(y), shown: shown === '1' };
  }

  panePid() {
    return Number(this.tmux(['display-message', '-p', ...this.targetArgs(), '#{pane_pid}']).trim());
  }

  resize(width, height) {
    this.height = height;
    this.tmux(['resize-window', '-x', String(width), '-y', String(height)]);
  }

  // Ends the server and waits until it and the pane's processes are gone.
  async kill(extraPids = []) {
    let pane = [];
    try {
      pane = [this.panePid()];
    } catch {}
    try {
      this.tmux(['kill-server']);
    } catch {}
    for (const pid of [this.serverPid, ...pane, ...extraPids]) {
      if (!pid) continue;
      await waitGone(pid);
    }
  }
}

// The port the client published, once its port file exists.
export async function waitPortFile(path) {
  return until(() => {
    if (!existsSync(path)) return undefined;
    const t = readFileSync(path, 'utf8');
    return /^\d+$/.test(t) ? Number(t) : undefined;
  }, `port file ${path}`);
}

export function summaryBody(text) {
  return JSON.stringify({ text, type: 'summary' });
}

// One connection of the scripted server: everything the client sends is
// collected until the connection ends.
export function connectPeer(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    let ended = false;
    const endWaiters = [];
    const finish = () => {
      if (ended) return;
      ended = true;
      for (const w of endWaiters.splice(0)) w();
    };
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', finish);
    sock.on('close', finish);
    sock.on('error', finish);
    sock.once('connect', () =>
      resolve({
        sock,
        send(bytes) {
          sock.write(bytes);
        },
        sendSummary(text) {
          sock.write(frame(summaryBody(text)));
        },
        get ended() {
          return ended;
        },
        // Everything received once the client has closed its end.
        received(timeoutMs = 15000) {
          return new Promise((res, rej) => {
            const done = () => res(Buffer.concat(chunks));
            if (ended) return done();
            const t = setTimeout(() => rej(new Error('the client did not close the connection')), timeoutMs);
            endWaiters.push(() => {
              clearTimeout(t);
              done();
            });
          });
        },
        // The answer frame's body as text (null when none came).
        async answer(timeoutMs) {
          const body = parseFrame(await this.received(timeoutMs));
          return body === null ? null : body.toString('utf8');
        },
        close() {
          sock.destroy();
        },
      }),
    );
    sock.once('error', reject);
  });
}
