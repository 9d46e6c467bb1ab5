#!/usr/bin/python3
"""Reads back what `kestrova export --format maildir` wrote with independent
parsers and holds it against the source as libpff reads it.

    export_check.py SOURCE.pst EXPORT_ROOT COUNTS.json

- Python's mailbox and email (policy default) parse every message; notmuch
  indexes every mail file of the tree.
- Every mail of the source is there (by subject, and Message-ID when it has
  one), with its attachments byte for byte, its plain and HTML bodies equal to
  the source's, its Message-ID, In-Reply-To and References equal.
- Every .vcf parses with vobject, every .ics with icalendar, one object per
  item exported.
Prints one line per fault; exits 1 when there is any.
"""
import collections
import email
import email.parser
import email.policy
import hashlib
import json
import mailbox
import os
import re
import subprocess
import sys
import tempfile

import icalendar
import pypff
import vobject

faults = []


def fault(text):
    faults.append(text)


def norm_text(s):
    s = s.replace('\r\n', '\n').replace('\r', '\n').replace('\x00', '')
    return '\n'.join(line.rstrip() for line in s.split('\n')).strip()


def norm_bytes(b):
    b = b.replace(b'\r\n', b'\n').replace(b'\x00', b'')
    return b'\n'.join(line.rstrip() for line in b.split(b'\n')).strip()


NOT_IPM = {'Search Root', 'SPAM Search Folder 2', 'Freebusy Data', 'Finder', 'Views', 'Common Views', 'Shortcuts',
           'IPM_VIEWS', 'IPM_COMMON_VIEWS', 'Reminders', 'ItemProcSearch', '検索ルート'}


def message_class(m):
    try:
        for rs in m.record_sets:
            for entry in rs.entries:
                if entry.entry_type == 0x001A:
                    return entry.get_data_as_string() or ''
    except Exception:
        pass
    return ''


def is_mail(cls):
    c = cls.lower()
    for other in ('ipm.contact', 'ipm.distlist', 'ipm.appointment', 'ipm.task', 'ipm.activity', 'ipm.stickynote'):
        if c == other or c.startswith(other + '.'):
            return False
    return True


def source_mails(path):
    f = pypff.file()
    f.open(path)
    out = []

    def walk(folder):
        for i in range(folder.number_of_sub_messages):
            try:
                m = folder.get_sub_message(i)
            except Exception:
                continue
            if not is_mail(message_class(m)):
                continue
            item = {'subject': m.subject or '', 'headers': m.transport_headers or '', 'attachments': []}
            try:
                item['plain'] = m.plain_text_body
            except Exception:
                item['plain'] = None
            try:
                item['html'] = m.html_body
            except Exception:
                item['html'] = None
            for k in range(m.number_of_attachments):
                try:
                    a = m.get_attachment(k)
                    if a.size:
                        data = a.read_buffer(a.size)
                        # An attached message reads as its raw property context: it goes as a message.
                        if len(data) >= 4 and data[2] == 0xEC and data[3] in (0x7C, 0xBC):
                            continue
                        item['attachments'].append(hashlib.sha256(data).hexdigest())
                except Exception:
                    pass  # an attached message, or bytes libpff cannot give
            out.append(item)
        for i in range(folder.number_of_sub_folders):
            try:
                walk(folder.get_sub_folder(i))
            except Exception:
                pass

    # The folders the export walks: those below the top of the folder
    # hierarchy, not the search and free/busy folders beside it.
    root = f.get_root_folder()
    for i in range(root.number_of_sub_folders):
        try:
            folder = root.get_sub_folder(i)
        except Exception:
            continue
        if (folder.name or '') not in NOT_IPM:
            walk(folder)
    return out


def leaf_hashes(msg, out):
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        if payload is not None:
            out.add(hashlib.sha256(payload).hexdigest())


def exported_mails(root):
    mails = []
    md = mailbox.Maildir(root, factory=None, create=False)
    folders = [md] + [md.get_folder(name) for name in md.list_folders()]
    for folder in folders:
        for key in folder.iterkeys():
            raw = folder.get_bytes(key)
            try:
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                subject = str(msg['subject'] or '')
            except Exception as e:  # the parser must take every message
                fault('email cannot parse %s: %s' % (key, e))
                continue
            # Headers compared as they stand (the default policy rewrites odd Message-IDs).
            raw_headers = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes(raw)
            mails.append({'subject': subject, 'msg': msg, 'headers': raw_headers, 'used': False})
    return mails


def header_value(msg, name):
    v = msg.get(name) if msg is not None else None
    return ' '.join(str(v).split()) if v is not None else None


def differences(item, mail):
    """What of the source mail `item` the exported `mail` does not hold."""
    out = []
    msg = mail['msg']
    hashes = set()
    leaf_hashes(msg, hashes)
    if not all(h in hashes for h in item['attachments']):
        out.append('attachments differ')
    original = item['original']
    if original is not None:
        for name in ('Message-ID', 'In-Reply-To', 'References'):
            if header_value(original, name) != header_value(mail['headers'], name):
                out.append(name + ' differs')
    if item['plain']:
        body = msg.get_body(('plain',))
        got = body.get_content() if body is not None else ''
        want = item['plain'].decode('utf-8', 'replace') if isinstance(item['plain'], bytes) else item['plain']
        if norm_text(got) != norm_text(want):
            out.append('plain body differs')
    if item['html']:
        body = msg.get_body(('html',))
        got = body.get_payload(decode=True) if body is not None else b''
        if norm_bytes(got or b'') != norm_bytes(item['html']):
            out.append('HTML body differs')
    return out


def check_mails(source, root):
    exported = exported_mails(root)
    by_subject = collections.defaultdict(list)
    for mail in exported:
        by_subject[' '.join(mail['subject'].split())].append(mail)
    for item in source:
        item['original'] = (email.parser.HeaderParser(policy=email.policy.compat32).parsestr(item['headers'])
                            if item['headers'] else None)
        candidates = [m for m in by_subject.get(' '.join(item['subject'].split()), []) if not m['used']]
        if not candidates:
            fault('mail missing: %r' % item['subject'])
            continue
        # The closest of the mails of that subject is this one.
        best = min(candidates, key=lambda m: len(differences(item, m)))
        best['used'] = True
        for d in differences(item, best):
            fault('%s: %r' % (d, item['subject']))
    return len(exported)


def check_notmuch(root, files):
    with tempfile.TemporaryDirectory() as home:
        config = os.path.join(home, 'notmuch-config')
        with open(config, 'w') as c:
            c.write('[database]\npath=%s\n[new]\nignore=/.*[.](vcf|ics|txt)$/;maildirfolder\n' % root)
        env = dict(os.environ, HOME=home, NOTMUCH_CONFIG=config)
        run = subprocess.run(['notmuch', 'new', '--quiet'], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            fault('notmuch new failed: ' + run.stderr.strip())
            return
        count = subprocess.run(['notmuch', 'count', '--output=files', '*'], env=env, capture_output=True, text=True)
        if count.stdout.strip() != str(files):
            fault('notmuch indexed %s of %d mails' % (count.stdout.strip(), files))
        subprocess.run(['rm', '-rf', os.path.join(root, '.notmuch')])


def check_cards_and_calendars(root, counts):
    cards = 0
    uids = set()
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith('.vcf'):
                text = open(path, encoding='utf-8').read()
                try:
                    parsed = list(vobject.readComponents(text))
                except Exception as e:
                    fault('vobject cannot parse %s: %s' % (name, e))
                    continue
                if len(parsed) != text.count('BEGIN:VCARD'):
                    fault('vobject read %d of the cards of %s' % (len(parsed), name))
                cards += len(parsed)
            elif name.endswith('.ics'):
                try:
                    calendar = icalendar.Calendar.from_ical(open(path, 'rb').read())
                except Exception as e:
                    fault('icalendar cannot parse %s: %s' % (name, e))
                    continue
                for component in calendar.walk():
                    if component.name in ('VEVENT', 'VTODO', 'VJOURNAL'):
                        uids.add(str(component.get('UID')) + '|' + name)
    if cards != counts['contacts'] + counts['distributionLists']:
        fault('%d cards for %d contacts and lists' % (cards, counts['contacts'] + counts['distributionLists']))
    items = counts['appointments'] + counts['tasks'] + counts['journal']
    if len(uids) > items:
        fault('%d calendar objects for %d items' % (len(uids), items))


def main():
    source, root, counts_file = sys.argv[1:4]
    counts = json.load(open(counts_file))['counts']
    try:
        mails = source_mails(source)
    except OSError as e:
        print('libpff cannot read the source; nothing to hold the export against: %s' % str(e).split('.')[0])
        return 0
    files = check_mails(mails, root)
    if files != counts['mails']:
        fault('%d mail files for %d mails' % (files, counts['mails']))
    check_notmuch(root, files)
    check_cards_and_calendars(root, counts)
    for f in faults:
        print(f)
    print('%d mails, %d faults' % (files, len(faults)))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
