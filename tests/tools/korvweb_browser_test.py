#!/usr/bin/env python3
"""korvweb in a real browser: headless Chromium driven through Selenium against a real korvend
and a real korvweb on a free port of 127.0.0.1.

Run with the name of one case (see CASES); each case has a home of its own (queue, journal,
daemon, korvweb, browser), so cases run in parallel. Each saves a screenshot of what the browser
showed into $KORVWEB_TEST_OUTPUT (<case>.png). Exit 77 (skipped) when Chromium, its driver or
Selenium is not installed.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
CHROMIUM = shutil.which('chromium')
DRIVER = shutil.which('chromedriver')
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None


def wait_until(condition, timeout=30.0, what='a condition'):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.1)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Home:
    """A queue MAIN with its journal, a korvend serving it and a korvweb showing it."""

    def __init__(self, case):
        self.dir = tempfile.mkdtemp(prefix='korvweb-browser-')
        self.queue = os.path.join(self.dir, 'q')
        for sub in ('', '.scheduled', '.retry', '.failed'):
            os.makedirs(os.path.join(self.queue, sub), exist_ok=True)
        os.makedirs(os.path.join(self.dir, 'home'))
        os.makedirs(os.path.join(self.dir, 'stage'))
        wrapper = os.path.join(self.dir, 'home', 'runshellcmd.sh')
        shutil.copy(os.path.join(os.environ['DIST_DIR'], 'runshellcmd.sh'), wrapper)
        os.chmod(wrapper, 0o755)
        with open(os.path.join(self.dir, 'korvend.rc'), 'w') as rc:
            rc.write('QUEUE_MAIN="q 2 2"\nJOURNAL_DIR="journal"\nKILL_GRACE_SEC="2"\n')
        self.env = dict(os.environ, KORVEND_HOME=os.path.join(self.dir, 'home'), HOME=self.dir,
                        KORVEND_CONFIG=os.path.join(self.dir, 'korvend.rc'),
                        KORVEND_TASK_OUTPUT=os.path.join(self.dir, 'output'), TZ='UTC')
        self.env.pop('VAR', None)
        self.daemon = None
        self.web = None
        self.number = 0
        self.case = case

    def start_daemon(self):
        self.daemon = subprocess.Popen([os.environ['KORVEND_BIN'], '-c', 'korvend.rc'], cwd=self.dir, env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.dir, 'out'), 'w'),
                                       stderr=open(os.path.join(self.dir, 'err'), 'w'))
        wait_until(lambda: 'Korvend started' in open(os.path.join(self.dir, 'out')).read(), 30, 'korvend to start')

    def start_web(self):
        out = os.path.join(self.dir, 'web.out')
        self.web = subprocess.Popen([os.environ['KORVWEB_BIN'], '-c', 'korvend.rc', '--listen', '127.0.0.1:0',
                                     '--token-file', os.path.join(self.dir, 'token')],
                                    cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL, stdout=open(out, 'w'),
                                    stderr=open(os.path.join(self.dir, 'web.err'), 'w'))
        text = wait_until(lambda: 'token in' in open(out).read() and open(out).read(), 30, 'korvweb to start')
        self.url = re.search(r'console at (http://\S+/)', text).group(1)
        with open(os.path.join(self.dir, 'token')) as f:
            self.token = f.read().strip()

    def korvctl(self, *args):
        return subprocess.run([os.environ['KORVCTL_BIN']] + list(args), cwd=self.dir, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)

    def status(self):
        return json.loads(self.korvctl('status', '--json').stdout)['queues'][0]

    def submit(self, job, command, name=''):
        self.number += 1
        stamp = time.strftime('%Y%m%d%H%M%S', time.localtime())
        file = '0010.%s.%s.S0.T%s-%d%s.R0000.sh' % (stamp, job, stamp, self.number, '.' + name if name else '')
        staged = os.path.join(self.dir, 'stage', file)
        with open(staged, 'w') as f:
            f.write(command + '\n')
        os.rename(staged, os.path.join(self.queue, file))
        return file

    @staticmethod
    def taken(file):
        dot = file.index('.', 5)
        return file[:dot] + '_0' + file[dot:]

    def journal(self):
        folder = os.path.join(self.dir, 'journal')
        if not os.path.isdir(folder):
            return ''
        return ''.join(open(os.path.join(folder, name), errors='replace').read() for name in os.listdir(folder))

    def ended(self, file):
        return re.search(r' end .*file=' + re.escape(file) + ' .*to=', self.journal()) is not None

    def close(self):
        for process in (self.web, self.daemon):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(60)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Browser:
    def __init__(self, home):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                         '--window-size=1280,1000', '--user-data-dir=' + os.path.join(home.dir, 'chromium')):
            options.add_argument(argument)
        self.driver = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)
        self.home = home

    def open(self, path):
        self.driver.get(self.home.url.rstrip('/') + path)

    def find(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def wait_for(self, selector, what=None, timeout=30):
        return wait_until(lambda: self.find(selector), timeout, what or selector)[0]

    # The overview draws itself anew every two seconds: what it shows is read, and its buttons are
    # pressed, in one step inside the page, never through an element found a moment before.
    def text(self, selector):
        return self.driver.execute_script(
            'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', selector)

    def click(self, selector, what=None, timeout=30):
        wait_until(lambda: self.driver.execute_script(
            'const e = document.querySelector(arguments[0]); if (e) e.click(); return !!e;', selector),
            timeout, what or selector)

    def give_token(self):
        self.wait_for('#token').send_keys(self.home.token)
        self.find('#token-use')[0].click()
        wait_until(lambda: self.find('#token-state')[0].text == 'actions enabled', 10, 'the token to be taken')

    def screenshot(self, case):
        folder = os.environ.get('KORVWEB_TEST_OUTPUT') or self.home.dir
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, case + '.png')
        self.driver.save_screenshot(path)
        print('screenshot: ' + path)

    def close(self):
        self.driver.quit()


def overview_counts(home, browser):
    """The overview shows each state's count as korvctl status counts it."""
    check(home.korvctl('hold', 'MAIN').returncode == 0, 'hold')
    for job in ('J1', 'J2', 'J3'):
        home.submit(job, 'echo ' + job)
    stamp = time.strftime('%Y%m%d%H%M%S', time.localtime(time.time() + 3600))
    open(os.path.join(home.queue, '.retry', '0010.%s_1.retried.sh' % stamp), 'w').write('exit 0\n')
    for n in (1, 2):
        open(os.path.join(home.queue, '.failed', '0010.20260101000000_0.dead%d.sh' % n), 'w').write('exit 1\n')
    home.start_daemon()
    wait_until(lambda: len(os.listdir(os.path.join(home.queue, '.scheduled'))) == 3, 30, 'the daemon to take 3 tasks')
    browser.open('/')
    status = home.status()
    for state in ('new', 'scheduled', 'retry', 'failed'):
        expected = str(status['states'][state]['count'])
        cell = '[data-queue="MAIN"][data-count="%s"]' % state
        wait_until(lambda: browser.text(cell) == expected, 15, '%s to show %s' % (state, expected))
    check(status['states']['scheduled']['count'] == 3 and status['states']['failed']['count'] == 2,
          'korvctl counts: %r' % status['states'])
    check(browser.text('[data-role="held"][data-queue="MAIN"]') == 'held', 'held shown')


def chart_canvas(home, browser):
    """A chart's canvas holds the attempts of the journal, drawn."""
    home.start_daemon()
    files = [home.submit('J%d' % n, 'exit 0') for n in (1, 2, 3)]
    wait_until(lambda: all(home.ended(home.taken(f)) for f in files), 40, 'three tasks to end')
    browser.open('/charts')
    done = wait_until(lambda: browser.driver.execute_script(
        "const chart = window.Chart && Chart.getChart(document.getElementById('rates-chart'));"
        "return chart ? chart.data.datasets[0].data.reduce((a, b) => a + b, 0) : 0;") == 3, 20,
        'the chart to count 3 done')
    check(done, 'done counted')
    drawn = browser.driver.execute_script(
        "const c = document.getElementById('rates-chart');"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n;")
    check(drawn > 1000, 'the canvas holds %d drawn pixels' % drawn)


def hold_release(home, browser):
    """Hold holds the queue (korvctl status says held), Release releases it."""
    home.start_daemon()
    browser.open('/')
    browser.give_token()
    browser.click('button[data-action="hold"][data-queue="MAIN"]')
    wait_until(lambda: home.status()['held'], 15, 'korvctl status to say held')
    wait_until(lambda: browser.text('[data-role="held"][data-queue="MAIN"]') == 'held', 10, 'held shown')
    browser.screenshot(home.case + '-held')
    browser.click('button[data-action="release"][data-queue="MAIN"]')
    wait_until(lambda: not home.status()['held'], 15, 'korvctl status to say released')
    wait_until(lambda: browser.text('[data-role="held"][data-queue="MAIN"]') == 'released', 10, 'released shown')


def cancel_running(home, browser):
    """Cancel on the overview ends a running sleep; its file goes to .failed."""
    home.start_daemon()
    task = home.taken(home.submit('J9', 'sleep 300'))
    browser.open('/')
    browser.give_token()
    button = 'button[data-action="cancel"][data-task="%s"]' % task
    browser.wait_for(button, 'the running sleep', 30)
    browser.screenshot(home.case + '-running')
    browser.click(button)
    wait_until(lambda: os.path.exists(os.path.join(home.queue, '.failed', task)), 30, 'the task in .failed')
    wait_until(lambda: not browser.find('tr[data-task="%s"]' % task), 10, 'the running row to go')
    check(home.ended(task), 'the journal has the end of the cancelled attempt')


def live_output(home, browser):
    """A task's output appears on its page while it prints, once the operator has given the token;
    without it the page says, in text, that the output needs the token."""
    home.start_daemon()
    file = home.submit('J7', 'for i in 1 2 3 4 5 6 7 8; do echo tick$i; sleep 1; done')
    browser.open('/task?q=MAIN&h=' + file)
    live = browser.wait_for('#live')
    wait_until(lambda: 'needs the token' in (browser.text('#live-state') or ''), 20, 'the page to ask for the token')
    check('tick' not in live.text, 'no output without the token')
    browser.give_token()
    wait_until(lambda: 'tick2' in live.text, 40, 'tick2 to appear')
    check(not home.ended(home.taken(file)), 'the output appeared while the task still ran')
    check('tick8' not in live.text, 'not all at once')
    browser.screenshot(home.case + '-running')
    wait_until(lambda: 'tick8' in live.text, 30, 'tick8 to appear')
    wait_until(lambda: 'finished' in browser.find('#live-state')[0].text, 20, 'the end to be told')


def html_name_is_text(home, browser):
    """A task named with HTML shows those characters and runs no script."""
    check(home.korvctl('hold', 'MAIN').returncode == 0, 'hold')
    name = '<img src=x onerror=window.pwned=1>'
    file = home.submit('J5', 'echo "<img src=y onerror=window.pwned=2>"', name)
    home.start_daemon()
    for page in ('/queue?q=MAIN', '/task?q=MAIN&h=' + file):
        browser.open(page)
        wait_until(lambda: name in browser.driver.find_element(By.TAG_NAME, 'body').text, 20, 'the name as text')
        time.sleep(0.5)
        check(browser.driver.execute_script('return window.pwned === undefined;'), 'no script ran on ' + page)
        check(not browser.find('main img'), 'no image element on ' + page)


def requeue_failed(home, browser):
    """The failed tasks show their last detail; Requeue puts one back, Delete all that match removes the rest."""
    home.start_daemon()
    files = [home.taken(home.submit('J%d' % n, 'exit 125')) for n in (21, 22, 23)]
    failed = os.path.join(home.queue, '.failed')
    wait_until(lambda: all(os.path.exists(os.path.join(failed, f)) for f in files), 40, 'three failed tasks')
    check(home.korvctl('hold', 'MAIN').returncode == 0, 'hold')
    browser.open('/queue?q=MAIN&state=failed')
    browser.give_token()
    row = 'tr[data-task="%s"]' % files[0]
    wait_until(lambda: 'exit=125' in (browser.text(row) or ''), 20, 'the last detail of a failed task')
    browser.screenshot(home.case + '-failed')
    browser.click('button[data-action="requeue"][data-task="%s"]' % files[0])
    wait_until(lambda: os.path.exists(os.path.join(home.queue, files[0])), 20, 'the task back in the queue root')
    wait_until(lambda: not browser.find(row), 10, 'the requeued task to leave the failed list')
    search = browser.wait_for('#search')
    search.clear()
    search.send_keys('J22')
    browser.click('#search-go')
    wait_until(lambda: browser.text('#page') == '1-1 of 1', 10, 'the search to find one failed task')
    browser.find('#delete-all')[0].click()   # a button that stays: it asks, and the question is answered
    wait_until(lambda: browser.driver.switch_to.alert, 10, 'the question').accept()
    wait_until(lambda: not os.path.exists(os.path.join(failed, files[1])), 20, 'J22 deleted')
    check(os.path.exists(os.path.join(failed, files[2])), 'J23 is still failed')


def action_without_token(home, browser):
    """An action without the token is refused with 403, and changes nothing."""
    home.start_daemon()
    browser.open('/')
    browser.click('button[data-action="hold"][data-queue="MAIN"]')
    wait_until(lambda: 'token' in (browser.text('#message') or ''), 10, 'the refusal to be shown')
    status = browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/queues/MAIN/hold', {method: 'POST'}).then(r => done(r.status));")
    check(status == 403, 'POST without the token answered %r' % status)
    check(not home.status()['held'], 'the queue is not held')


CASES = {f.__name__: f for f in (overview_counts, chart_canvas, hold_release, cancel_running, live_output,
                                 html_name_is_text, requeue_failed, action_without_token)}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print('usage: korvweb_browser_test.py ' + '|'.join(CASES), file=sys.stderr)
        return 2
    if webdriver is None or not CHROMIUM or not DRIVER:
        print('skipped: needs chromium, chromium-driver and python3-selenium')
        return SKIPPED
    case = sys.argv[1]
    home = Home(case)
    browser = None
    try:
        home.start_web()
        browser = Browser(home)
        CASES[case](home, browser)
        browser.screenshot(case)
        print('passed: ' + case)
        return 0
    except Exception:
        if browser:
            browser.screenshot(case + '-failed')
        for name in ('web.out', 'web.err', 'err'):
            path = os.path.join(home.dir, name)
            if os.path.exists(path):
                print('--- ' + name + '\n' + open(path, errors='replace').read())
        raise
    finally:
        if browser:
            browser.close()
        home.close()


if __name__ == '__main__':
    sys.exit(main())
